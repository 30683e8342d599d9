#pragma once
// The program's preferences object: the settings the application shell, the
// transport select dialog and the HCI control window read and write, kept as
// items of the one preferences blob (per-user key "Software\Corvanta\Harpwise").
//
// Only the settings those windows use live here; the other tool windows bring
// their own accessors with them. Every getter follows the blob's patterns: a
// scalar is created with its default when absent, an optional text answers
// null when absent, window frames per transport go through RecallWindowRect /
// StoreWindowRect.
//
// Items:
//   'prfi' _UI8   151: the blob was written by this version (else it is cleared on load)
//   'utrn' BY[]   used transports, each identifier with its NUL, most recent first
//   'nfea' _STR   features of the last "net" transport; 'ufea' the same for "com"
//   'ubrt' UI32   baud rates offered for serial ports (the first four preferred)
//   'lgwo' BOOL   live log window open at exit (false)
//   'lgwd' BOOL   log windows show details (true)
//   'lgpd' BOOL   logged packets go to the debug output (false)
//   'lfpa' _STR   folder of the last packet log file; 'lfnm' its name
//   'lgwr' RECT   the log window's rectangle (10, 10, 345, 515)
//   'dlwf' _STR   the last text searched in a log window
//   'hcfs' _UI8   HCI control window section (2); 'hcfi' _I32 command index (1)
//   'hcw' / 'irw' window keys of the HCI control and inquiry results windows
//
// User-interface thread only.
#include <string>
#include <vector>

#include "win32support/preferences.h"
#include "win32support/supportdefs.h"

inline constexpr const char* kPrefsRegistryKey = "Software\\Corvanta\\Harpwise";
inline constexpr uint8 kPrefsVersionMarker = 151;
inline constexpr int32 kNumPreferredBaudRates = 4;

class BTPrefs_t : public Preferences_t {
 public:
  BTPrefs_t();
  ~BTPrefs_t() override;

  // Reads the blob; a blob without the marker is dropped. Then the used
  // transports are read from their item.
  void Load();
  // Writes the used transports into their item, the marker, then the blob.
  // False when the store refused the write.
  bool Save();

  // ---- Used transports -------------------------------------------------------
  const std::vector<std::string>& UsedTransports();
  // Puts the identifier first and drops other entries equal to it (for "com"
  // identifiers every entry of the same port before the "@"), then stores the
  // features for its kind.
  void AddUsedTransport(const char* transport, const char* features);
  // The features remembered for the identifier's kind ("net" or "com"), or null.
  const char* GetTransportFeatures(const char* transport);
  void SetTransportFeatures(const char* transport, const char* features);

  // ---- Baud rates -------------------------------------------------------------
  int32 CountBaudRates();
  uint32 GetBaudRate(int32 index);
  // A rate not yet listed goes before the first entry after the preferred four
  // that is smaller (appended when none is).
  void AddBaudRate(uint32 rate);

  // ---- Log windows ------------------------------------------------------------
  bool GetLogWindowOpen();
  void SetLogWindowOpen(bool open);
  bool GetLogWindowDetails();
  void SetLogWindowDetails(bool details);
  bool GetLogToDebugOutput();
  void SetLogToDebugOutput(bool on);
  const char* GetLogFileFolder();
  const char* GetLogFileName();
  Rect_t GetLogWindowRect();
  void SetLogWindowRect(const Rect_t& rect);
  // The last text searched in a log window, or null.
  const char* GetLogFindText();
  void SetLogFindText(const char* text);
  // Stores the folder of the path and, when asked, its leaf name.
  void SetLogFilePath(const char* path, bool store_name);

  // ---- HCI control and inquiry results windows ----------------------------------
  Rect_t GetHCIControlWindowRect(const char* transport);
  void SetHCIControlWindowRect(const char* transport, const Rect_t& rect);
  uint8 GetHCIControlSection();
  void SetHCIControlSection(uint8 section);
  int32 GetHCIControlCommandIndex();
  void SetHCIControlCommandIndex(int32 index);
  Rect_t GetInquiryResultsWindowRect(const char* transport);
  void SetInquiryResultsWindowRect(const char* transport, const Rect_t& rect);

 private:
  void LoadUsedTransports();
  void SaveUsedTransports();
  bool GetBool(uint32 item, bool default_value);
  const char* GetOptionalText(uint32 item);
  void SetOptionalText(uint32 item, const char* text);

  std::vector<std::string> m_used_transports;
  bool m_used_transports_loaded = false;
};
