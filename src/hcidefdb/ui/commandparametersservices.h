#pragma once
// What the command parameters dialog needs of the program around it, each
// behind a small interface so that the dialog builds and runs without the
// server and the preference store:
//
// - ParameterMemory_t: the last values of named parameters seen in traffic,
//   per transport, connection and device (the parameter memory of the local
//   client). Read only between LockParameterPrefs and UnlockParameterPrefs.
// - CommandParametersSender_t: the local client as the dialog uses it: the
//   three sends and the lock around its parameter memory. The window that
//   opens the dialog supplies it.
// - CommandParametersPrefs_t: the user's preferences that the dialog reads
//   and writes (preferred baud rates, parameters shown in hexadecimal, the
//   recently used transports). One process-wide instance; until the
//   application installs its own, an in-memory one with the defaults serves.
// - CommandParametersDialogOwner_t: what the window that opened the dialog is
//   told (the dialog has gone; the HID command or the release parameters to
//   use) and asked (whether its selected HID report descriptor has report
//   IDs). A window implements it beside MDIChildWindow_t.
//
// User-interface thread only, except the parameter memory, which the server
// thread updates under the local client's lock.
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

class BTProtocolContainer_t;

class ParameterMemory_t {
 public:
  virtual ~ParameterMemory_t() = default;
  virtual bool GetTransportIntParameter(const char* transport, const char* name, uint32& value) = 0;
  // The text, or null; valid only while the lock is held.
  virtual const char* GetTransportStringParameter(const char* transport, const char* name) = 0;
  virtual bool HasConnectionParameter(const char* transport, uint16 handle, const char* name) = 0;
  virtual bool GetConnectionIntParameter(const char* transport, uint16 handle, const char* name,
                                         uint32& value) = 0;
  virtual const char* GetConnectionStringParameter(const char* transport, uint16 handle, const char* name) = 0;
  // Device addresses are 12 hexadecimal digits, most significant byte first.
  virtual bool HasBDAddrParameter(const char* transport, const char* address, const char* name) = 0;
  virtual bool GetBDAddrIntParameter(const char* transport, const char* address, const char* name,
                                     uint32& value) = 0;
  virtual const char* GetBDAddrStringParameter(const char* transport, const char* address, const char* name) = 0;
  // The device was found by inquiry on the transport.
  virtual bool IsDiscoveredDevice(const char* transport, const char* address) = 0;
  virtual bool GetDiscoveredDeviceIntParameter(const char* transport, const char* address, const char* name,
                                               uint32& value) = 0;
  // link_kind: 0 all, 1 ACL, 2 SCO or eSCO.
  virtual std::vector<uint16> ListConnectionHandles(const char* transport, int link_kind) = 0;
  // Every address known on any transport: 12 upper-case digits, ascending,
  // without duplicates.
  virtual std::vector<std::string> CollectKnownBDAddrs() = 0;
};

class CommandParametersSender_t {
 public:
  virtual ~CommandParametersSender_t() = default;
  // Each sends a copy of the parameters; the caller keeps its container.
  virtual void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters) = 0;
  virtual void SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters) = 0;
  virtual void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) = 0;
  // The parameter memory with the local client's lock held (null: no memory,
  // every query finds nothing); each call is paired with UnlockParameterPrefs.
  virtual ParameterMemory_t* LockParameterPrefs() = 0;
  virtual void UnlockParameterPrefs() = 0;
};

class CommandParametersPrefs_t {
 public:
  virtual ~CommandParametersPrefs_t() = default;
  virtual int32 CountBaudRates() = 0;
  virtual uint32 GetBaudRate(int32 index) = 0;
  // Adds the rate unless it is listed already.
  virtual void AddBaudRate(uint32 rate) = 0;
  virtual bool IsParameterShownInHex(const char* name) = 0;
  virtual void SetParameterShownInHex(const char* name, bool hex) = 0;
  // Recently used transport identifiers, the most recent first.
  virtual std::vector<std::string> UsedTransports() = 0;
};

// The preferences kept in memory only, starting from the defaults: the
// preferred baud rates 115200, 57600, 38400, 19200, 4000000, 3000000,
// 2000000, 1500000, 921600, 460800, 230400 (a new rate goes before the first
// entry after the first four that is smaller, else at the end), no parameter
// shown in hexadecimal, no used transport.
class DefaultCommandParametersPrefs_t : public CommandParametersPrefs_t {
 public:
  int32 CountBaudRates() override;
  uint32 GetBaudRate(int32 index) override;
  void AddBaudRate(uint32 rate) override;
  bool IsParameterShownInHex(const char* name) override;
  void SetParameterShownInHex(const char* name, bool hex) override;
  std::vector<std::string> UsedTransports() override { return m_used_transports; }

  void SetUsedTransports(const std::vector<std::string>& transports) { m_used_transports = transports; }

 private:
  std::vector<uint32> m_baud_rates;
  bool m_baud_rates_made = false;
  std::vector<std::string> m_hex_parameters;
  std::vector<std::string> m_used_transports;
};

// The preferences in use: the built-in defaults until others are set. The
// caller keeps ownership; null restores the defaults.
CommandParametersPrefs_t& GetCommandParametersPrefs();
void SetCommandParametersPrefs(CommandParametersPrefs_t* prefs);

class CommandParametersDialog_t;

class CommandParametersDialogOwner_t {
 public:
  virtual ~CommandParametersDialogOwner_t() = default;
  // The dialog is going away (every kind but 'rpur'): forget the pointer.
  virtual void CommandParametersDialogClosed(CommandParametersDialog_t* dialog) {}
  // 'shid': send the HID command; the container is the dialog's (copy it).
  virtual void SendHIDCommand(const BTProtocolContainer_t& parameters) {}
  // 'rpur': the release parameters were accepted (copy them) / the dialog went.
  virtual void ReleaseParametersAccepted(const BTProtocolContainer_t& parameters) {}
  virtual void ReleaseParametersDialogClosed() {}
  // 'shid': whether the selected report descriptor has report IDs.
  virtual bool SelectedDescriptorHasReportIDs() { return false; }
};
