#pragma once
// Sharing open transports among tool windows. The server counts one
// registration per open request, so the windows of one transport share one
// record: the first window makes it open the transport, later windows join,
// every protocol request goes through it, and the last window to leave makes
// it close the transport. The registrar also hands the server's notifications
// to the windows they concern.
//
// User-interface thread only; the server is reached through the app link's
// queued requests, whose results come back later as messages.
#include <string>

#include "btapp/btoolwindow.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/tranprotocol.h"
#include "win32support/list.h"

class TransportSharingRegistrar_t;

class TransportSharingInfo_t {
 public:
  // Counts one window and asks the server to open the transport.
  TransportSharingInfo_t(const char* transport, const TranProtocol_t& protocol, const char* features,
                         TransportSharingRegistrar_t* registrar);
  ~TransportSharingInfo_t();
  TransportSharingInfo_t(const TransportSharingInfo_t&) = delete;
  TransportSharingInfo_t& operator=(const TransportSharingInfo_t&) = delete;

  void AddWindow(const TranProtocol_t& protocol);
  void SetProtocol(const TranProtocol_t& protocol);
  // True when no window is left (the transport was closed if it was open).
  bool RemoveWindow();
  // The program ends with windows still on the transport: the server's
  // registration is given back (once); the windows stay counted.
  void ReleaseRegistration();
  void ProtocolChanged(const TranProtocol_t& protocol, status_t status, bool uart_rx_held_low, bool is_open_result);
  bool IsNetTransportToUSB() const;

  const char* Transport() const { return m_transport.c_str(); }
  int32 WindowCount() const { return m_window_register_count; }
  bool RegistrationPending() const { return m_registration_pending; }
  bool Registered() const { return m_registered; }
  const TranProtocol_t& ActiveProtocol() const { return m_active_protocol; }

 private:
  const char* FeaturesOrNull() const { return m_features.empty() ? nullptr : m_features.c_str(); }

  TransportSharingRegistrar_t* m_registrar;
  std::string m_transport;
  int32 m_window_register_count;
  bool m_registration_pending;
  bool m_registered;
  TranProtocol_t m_active_protocol;
  std::string m_features;
};

class TransportSharingRegistrar_t {
 public:
  // The application's eight tool-window lists, in kind order (an array of
  // eight lists; only their addresses are kept).
  explicit TransportSharingRegistrar_t(List_t<BTToolWindow_t>* window_lists);
  ~TransportSharingRegistrar_t();

  // ---- Window side ---------------------------------------------------------------
  void RegisterWindow(const char* transport, const TranProtocol_t& protocol, const char* features);
  void SetWindowProtocol(const char* transport, const TranProtocol_t& protocol);
  void UnregisterWindow(const char* transport);
  bool IsNetTransportToUSB(const char* transport);
  // The shut-down: every transport registration still held is given back, as
  // closing the windows would.
  void ReleaseAllRegistrations();

  // ---- Notification side ------------------------------------------------------------
  void ProtocolChanged(const char* transport, const TranProtocol_t& protocol, status_t status,
                       bool uart_rx_held_low, bool is_open_result);
  // A completed request (its container bytes) with its status; message is the
  // notification that carried it (handed on to the windows that hear it).
  void CommandComplete(const AsynchMessage_t& message, const uint8* bytes, int32 length, status_t status);
  // A notification for the windows of the listed kinds on the transport (all
  // transports when transport is null).
  void NotifyWindows(const AsynchMessage_t& message, const char* transport, const ToolWindowKind_t* kinds,
                     int count);
  // A download status goes to the HCI download windows when the transport's
  // record is at HCI, else to the download windows.
  void DownloadStatus(const AsynchMessage_t& message, const char* transport);

  // ---- Queries -----------------------------------------------------------------------
  TransportSharingInfo_t* FindRecord(const char* transport) const;
  int32 CountRecords() const { return m_transports.CountItems(); }
  List_t<BTToolWindow_t>* WindowList(int kind) const;
  // Whether a "Command Failed" box is on screen now.
  static bool CommandFailureBoxShown();

 private:
  List_t<BTToolWindow_t>* m_window_lists[eTWK_count];
  List_t<TransportSharingInfo_t> m_transports;
};
