#pragma once
// The script extension's one client of the server: it finds a running server
// or launches the program, connects over the loopback socket and runs every
// request as one synchronous request/reply exchange. Plain C++: the Perl glue
// (kessaglue.cpp) turns script values into the containers used here.
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/requestcodes.h"
#include "platform/namedlock.h"
#include "win32support/supportdefs.h"

// Process-wide settings the client reads from the store.
extern const char* const c_kessa_program_key;      // "Software\Corvanta\Harpwise"
extern const char* const c_kessa_multiserver_key;  // ...\MULTISERVER
extern const char* const c_kessa_debuglog_key;     // ...\DEBUGLOGGING

// Points the assertion log of this process at the script's folder: the
// folder of the client debug log when "SCRIPTLOGDIR" names one, else the
// user's state folder. Called once when the module loads.
void DirectAssertLogToScriptFolder();

// One line of the client debug log (when "SCRIPTLOGDIR" names a folder).
void ClientDebugLog(const char* tag, const char* detail);
void ClientDebugLogf(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Makes a request path absolute against the working folder: a path that
// begins with '/' is kept, a relative one is joined to the working folder with
// '/'. A drive-letter path or a result of 260 characters or more gives the
// status of ERROR_BAD_PATHNAME.
status_t MakeAbsolutePath(const char* path, std::string& out);
// Makes the request's file members absolute, in the order named, each only
// when it has a text value; a "Minidriver" in the minidriver folder
// ("[MINIDRIVERS]\...") goes as the script gives it. The first failure is the
// result, with nothing sent.
status_t MakeFileMembersAbsolute(BTCommandContainer_t& request, std::span<const char* const> members);

class BTClient_t {
 public:
  static constexpr uint16 cDefaultPort = 8744;
  static constexpr int32 cMaxPathLength = 127;          // port file path, debug log folder
  static constexpr uint32 cMaxReplyLength = 16u << 20;  // a longer reply breaks the connection

  BTClient_t();
  ~BTClient_t();
  BTClient_t(const BTClient_t&) = delete;
  BTClient_t& operator=(const BTClient_t&) = delete;

  // Ends the connection and gives back the multi-server port (as at unload).
  void Shutdown();

  // Guards the client across interpreter threads of one process.
  std::recursive_mutex& Mutex() { return m_mutex; }

  // ---- Discovery and launch ------------------------------------------------
  status_t ConnectToServer();
  bool MultiServerConnection(status_t& status);
  bool FindAvailablePortNumber(int32& port);
  void FreeUpPort();
  bool IsConnected() const { return m_socket >= 0; }

  // ---- Exchange ------------------------------------------------------------
  // transport null: the current one (for 'logs' the log rule, for 'wevt' "any").
  status_t SendRequest(const char* transport, uint32 code, BTCommandContainer_t& request,
                       BTEventContainer_t& reply, const char* caller = nullptr);
  // A request that concerns the whole server: connects when needed, no 'tran'.
  status_t SendServerRequest(uint32 code, BTCommandContainer_t& request, BTEventContainer_t& reply,
                             const char* caller);
  bool SelectTransport(const char* name);
  status_t SendContainer(const DataContainer_t& container);
  status_t GetResponse(BTEventContainer_t& reply, uint32 code, uint32 token, const char* caller = nullptr);

  status_t Open(const char* transport);
  status_t OpenUSBWaitForEnumeration(const char* transport, int32 attempts);
  status_t Close(const char* transport);
  status_t WaitForEvent(BTEventContainer_t& event, const char* transport, int32 timeout_ms);
  status_t WaitForSpecificEvent(const char* event_name, const char* field_name, const char* field_text,
                                BTEventContainer_t* event, const char* transport, int32 timeout_ms);

  // ---- Requests ------------------------------------------------------------
  // A request without items besides those already in the container.
  status_t Request(const char* transport, uint32 code, BTCommandContainer_t& request);
  status_t RequestEnable(const char* transport, uint32 code, bool enable);
  status_t RequestText(const char* transport, uint32 code, const char* text);
  status_t ServerRequestEnable(uint32 code, bool enable, const char* caller);
  status_t ServerRequestText(uint32 code, const char* text, const char* caller);

  status_t SendHCICmdW4SuccessEvent(BTCommandContainer_t& command, int32 timeout_ms, BTEventContainer_t& event,
                                    const char* transport);
  // link_key and pin_code null when not given; result may be null.
  status_t CompleteAuthentication(const char* peer_bd_addr, const char* completion_event, const char* link_key,
                                  const char* pin_code, BTProtocolContainer_t* result, const char* transport,
                                  int32 timeout_ms);

  status_t OpenLogFile(const char* path);
  status_t CloseLogFile();
  status_t Log(const char* text, const char* transport);
  status_t GetVersion(std::string& version);
  status_t ReadCTS(const char* transport, int32& state);
  // 'rcfg', one at a time on the machine (btclient_release.cpp).
  status_t ReleaseConfigData(const BTProtocolContainer_t& parameters);
  // 'burn', one at a time on the machine (btclient_burn.cpp).
  status_t GenerateBurnImage(const BTProtocolContainer_t& parameters);
  // The server's built-in L2CAP layer (btclient_l2cap.cpp): 'l2en', and
  // 'l2cn' / 'l2ds' by address (bd_addr not null) or by handle.
  status_t EnableL2CAP(const char* transport, bool accept_incoming, bool switch_to_master_incoming);
  status_t DisableL2CAP(const char* transport);
  status_t ConnectL2CAP(const char* transport, bool allow_role_switch, const char* bd_addr, uint16 handle,
                        const char* service);
  status_t DisconnectL2CAP(const char* transport, const char* bd_addr, uint16 handle, const char* service);
  // The over-the-air update (btclient_ota.cpp): 'otaf' with the parameters
  // ("Firmware_Image" and "Config_Image" made absolute) by address (bd_addr
  // not null) or by handle.
  status_t InitiateOTAFWU(const char* transport, const char* bd_addr, uint16 handle,
                          const BTProtocolContainer_t& parameters);
  // HID (btclient_hid.cpp): 'shid' with the transaction's parameters and
  // 'shrd' with the descriptor's name, by address (bd_addr not null) or by
  // handle.
  status_t SendHIDCommand(const char* transport, const char* bd_addr, uint16 handle,
                          const BTProtocolContainer_t& parameters);
  status_t SetActiveHIDReportDescriptor(const char* transport, const char* bd_addr, uint16 handle, const char* name);

  // The ACL throughput tests (btclient_throughput.cpp): 'ettt' or 'etrt' with
  // the named parameters and the test data ("Data_Mode" "File": a path, made
  // absolute), 'attt' or 'atrt' for a handle.
  status_t ExecuteThroughputTest(const char* transport, uint32 code, BTCommandContainer_t& request,
                                 std::vector<uint8> data);
  status_t AbortThroughputTest(const char* transport, uint32 code, uint16 handle);
  // The SCO audio tests (btclient_sco.cpp): 'estt' or 'esrt' with the named
  // parameters ("Audio_File", "Compare_Audio_File" and "Save_Audio_File"
  // made absolute), 'astt' or 'asrt' for a handle.
  status_t ExecuteSCOTest(const char* transport, uint32 code, const BTProtocolContainer_t& parameters);
  status_t AbortSCOTest(const char* transport, uint32 code, uint16 handle);

  // ---- State (tests and the glue) ------------------------------------------
  const char* CurrentTransport() const { return m_current_transport.empty() ? nullptr : m_current_transport.c_str(); }
  int32 CountOpenTransports() const { return (int32)m_open_transports.size(); }
  int32 PortUsed() const { return m_portused; }

 private:
  status_t ConnectSocket(uint16 port);
  status_t CheckServerUser(uint16 port);
  status_t WaitForServerLock(NamedLock_t& lock, const char* tag);
  // 'rcfg' and 'burn': under the machine-wide lock "CriticalFunctionMUTEX"
  // from before connecting until the reply, the file members made absolute
  // (btclient_release.cpp).
  status_t CriticalFunctionRequest(uint32 code, const BTProtocolContainer_t& parameters,
                                   std::span<const char* const> file_members, const char* caller);
  status_t LaunchProgram(const char* argument);
  void ReleaseLaunchLock();
  bool ObtainPortListLock();
  bool ReadPortFile(std::vector<int32>& table, bool retry);
  bool WritePortFile(const std::vector<int32>& table, int32 skip_pid);
  void BreakConnection();
  void SetCurrentTransport(const char* name);
  void ForgetTransport(const char* name);
  uint32 NextToken() { return m_next_token++; }

  std::recursive_mutex m_mutex;
  std::string m_current_transport;
  int m_socket = -1;
  uint32 m_next_token = 0;
  std::vector<uint8> m_rx_buffer;
  std::vector<std::string> m_open_transports;
  uint32 m_last_usb_close_ms = 0;
  NamedLock_t m_launch_lock;
  NamedLock_t m_port_list_lock;
  bool m_port_list_lock_opened = false;
  int32 m_baseportnum = -1;
  int32 m_maxports = -1;
  int32 m_portused = -1;
  std::string m_port_file;
};

// The requests whose older scripts leave out parameters the server wants.
enum OlderScriptRequest_t {
  eOSR_download,
  eOSR_burn_image
};

// The defaults for older scripts (btclient_download.cpp): with a
// "Config_Image", a nonzero integer "Include_Fixed_Header" and no
// "Read_Write_Mode" (download) or no text "Architecture" (burn image), that
// parameter as "8051 raw bytes" or "8051"; then, without "VS_Length" and with
// an integer "Remote_Device_Count" n of at most 8, "VS_Length" = 26 n + 16 and
// the notice to print (else the notice is left empty).
void AddOlderScriptDefaults(BTProtocolContainer_t& parameters, OlderScriptRequest_t request, std::string& notice);

// The process's client.
BTClient_t& TheClient();
