#pragma once
// The program's preferences object: every per-user setting of the windows, the
// test tools, the download tools and the device presets, kept as items of the
// one preferences blob (per-user key "Software\Corvanta\Harpwise", values
// "Prefs" and "PrefsSize").
//
// Accessor patterns:
//   1 scalar with default: the getter creates the item with its default.
//   2 optional text: the getter answers null when the item is absent.
//   3 per transport: stem+'T' lists transport identifiers (exact,
//     case-sensitive), a value item holds their values in the same order and
//     stem+'D' the value for a transport without its own; the setter stores
//     the value as stem+'D' too, so it becomes the start of every new one.
//   4 per transport without the shared default.
//   5 per-transport nested records (DTCN lists).
//   6 window rectangles (one RECT item, or per transport under a window key).
//
// Items of the blob itself: 'prfi' _UI8 151, the version marker: a blob without
// it, with another value, or one that is not a well-formed container is
// discarded as a whole on load.
//
// The used transports ('utrn' BY[], each identifier with its NUL, most recent
// first), the baud-rate list ('ubrt'), the download-window paths and the
// manual download values are kept here; so are the device preset list
// ('dcps' DTCN, 'dcpi' BOOL catalogue added, 'dcpp' _STR last preset folder),
// the per-transport presets of the download ('dDpT'/'dDpP') and over-the-air
// update ('dOpT'/'dOpP') windows and the HCI download parameters
// ('dHDT'/'dHDP').
//
// User-interface thread only.
#include <functional>
#include <string>
#include <vector>

#include "prefs/devicepreset.h"
#include "prefs/hcidownloadparams.h"
#include "win32support/preferences.h"
#include "win32support/supportdefs.h"

inline constexpr const char* cPrefsRegistryKey = "Software\\Corvanta\\Harpwise";
inline constexpr uint8 cPrefsVersionMarker = 151;
inline constexpr int32 cNumPreferredBaudRates = 4;
// The 120 bytes of the built-in boot-mode keyboard (report ID 1) and mouse
// (report ID 2) HID report descriptor.
inline constexpr const char* cBootReportDescriptorName = "Boot mode HID report descriptors";
extern const uint8 cBootReportDescriptor[120];

// What the preferences need of the HID report descriptor list of the profile
// windows: descriptors go in and out as their raw container bytes.
class ReportDescriptorStore_t {
 public:
  virtual ~ReportDescriptorStore_t() = default;
  virtual int32 CountDescriptors() = 0;
  virtual std::string DescriptorBytes(int32 index) = 0;
  // A descriptor from its stored container bytes.
  virtual void AddStoredDescriptor(const uint8* bytes, int32 size) = 0;
  // A descriptor built from report-descriptor bytes, read-only when asked.
  virtual void AddBuiltInDescriptor(const char* name, const uint8* descriptor, int32 length, bool read_only) = 0;
  virtual int32 CountDefaultDescriptors() = 0;
  virtual void DefaultDescriptorAt(int32 index, uint8 bd_addr[6], std::string& name) = 0;
  virtual void SetDefaultDescriptor(const uint8 bd_addr[6], const char* name) = 0;
};

class BTPrefs_t : public Preferences_t {
 public:
  BTPrefs_t();
  ~BTPrefs_t() override;

  // Replaces everything with the stored blob (or nothing, at a first start),
  // drops a blob of another version or a malformed one, then reads the used
  // transports.
  void Load();
  // The same for a blob given as bytes (what Load does after reading it).
  // False when the bytes were refused (the preferences are then empty).
  bool LoadFromBytes(const void* data, int32 size);
  // Writes the used transports into their item, the marker, then the blob.
  // False when the store refused the write.
  bool Save();

  // What the preset list tells the windows around it: a preset menu refresh
  // (window or null, name to select or null) after every change of the list,
  // and the save of the program's whole state after an import.
  typedef std::function<void(void* window, const char* name)> PresetMenuRefresh_t;
  typedef std::function<void()> SavePreferences_t;
  void SetPresetMenuRefresh(PresetMenuRefresh_t refresh) { m_refresh_menus = std::move(refresh); }
  void SetSavePreferences(SavePreferences_t save) { m_save_preferences = std::move(save); }
  void RefreshDevicePresetMenus(void* window, const char* name);
  void SavePreferences();

  // ---- Used transports and features -----------------------------------------------
  const std::vector<std::string>& UsedTransports();
  void AddUsedTransport(const char* transport, const char* features);
  const char* GetTransportFeatures(const char* transport);
  void SetTransportFeatures(const char* transport, const char* features);
  void LoadUsedTransports();
  void SaveUsedTransports();

  // ---- Baud rates ------------------------------------------------------------------
  int32 CountBaudRates();
  uint32 GetBaudRate(int32 index);
  void AddBaudRate(uint32 rate);

  // ---- Window rectangles ------------------------------------------------------------
  Rect_t GetLogWindowRect();
  void SetLogWindowRect(const Rect_t& rect);
  Rect_t GetHCIControlWindowRect(const char* transport);
  void SetHCIControlWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetInquiryResultsWindowRect(const char* transport);
  void SetInquiryResultsWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetDiagnosticsWindowRect(const char* transport);
  void SetDiagnosticsWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetThroughputWindowRect(const char* transport);
  void SetThroughputWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetSCOWindowRect(const char* transport);
  void SetSCOWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetHIDProfileWindowRect(const char* transport);
  void SetHIDProfileWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetOTAFWUProfileWindowRect(const char* transport);
  void SetOTAFWUProfileWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetDownloadWindowRect(const char* transport);
  void SetDownloadWindowRect(const char* transport, const Rect_t& rect);
  Rect_t GetImportReportDescriptorDialogRect();
  void SetImportReportDescriptorDialogRect(const Rect_t& rect);

  // ---- Log window and log file --------------------------------------------------------
  bool GetLogWindowOpen();
  void SetLogWindowOpen(bool open);
  bool GetLogWindowDetails();
  void SetLogWindowDetails(bool details);
  bool GetLogToDebugOutput();
  void SetLogToDebugOutput(bool on);
  const char* GetLogFileFolder();
  void SetLogFileFolder(const char* folder);
  const char* GetLogFileName();
  void SetLogFileName(const char* name);
  const char* GetLogFindText();
  void SetLogFindText(const char* text);
  // Stores the folder of the path and, when asked, the next name in its
  // numbered series (log.txt suggests log2.txt, run1.txt run2.txt).
  void SetLogFilePath(const char* path, bool remember_name);

  // ---- HCI control window and the command parameters dialog ----------------------------
  uint8 GetHCIControlSection();
  void SetHCIControlSection(uint8 section);
  int32 GetHCIControlCommandIndex();
  void SetHCIControlCommandIndex(int32 index);
  bool IsParameterShownInHex(const char* name);
  void SetParameterShownInHex(const char* name, bool shown);

  // ---- Throughput test ------------------------------------------------------------------
  uint8 GetThroughputRefreshRate();
  void SetThroughputRefreshRate(uint8 v);
  int8 GetThroughputTxMode(const char* t);
  void SetThroughputTxMode(const char* t, int8 v);
  bool GetThroughputTxSendOnFirstReceive(const char* t);
  void SetThroughputTxSendOnFirstReceive(const char* t, bool v);
  bool GetThroughputTxFixedWriteSizeEnabled(const char* t);
  void SetThroughputTxFixedWriteSizeEnabled(const char* t, bool v);
  uint16 GetThroughputTxFixedWriteSize(const char* t);
  void SetThroughputTxFixedWriteSize(const char* t, uint16 v);
  bool GetThroughputTxIsochronous(const char* t);
  void SetThroughputTxIsochronous(const char* t, bool v);
  uint16 GetThroughputTxIsochronousInterval(const char* t);
  void SetThroughputTxIsochronousInterval(const char* t, uint16 v);
  int8 GetThroughputTxDataSource(const char* t);
  void SetThroughputTxDataSource(const char* t, int8 v);
  bool GetThroughputTxPatternIsASCII(const char* t);
  void SetThroughputTxPatternIsASCII(const char* t, bool v);
  std::string GetThroughputTxDataFile(const char* t);
  void SetThroughputTxDataFile(const char* t, const char* file);
  std::string GetThroughputTxDefaultDataFile();
  void SetThroughputTxDefaultDataFile(const char* file);
  int32 GetThroughputTxCount(const char* t);
  void SetThroughputTxCount(const char* t, int32 v);
  bool GetThroughputRxIsochronous(const char* t);
  void SetThroughputRxIsochronous(const char* t, bool v);
  uint16 GetThroughputRxChunkSize(const char* t);
  void SetThroughputRxChunkSize(const char* t, uint16 v);
  uint16 GetThroughputRxIsochronousInterval(const char* t);
  void SetThroughputRxIsochronousInterval(const char* t, uint16 v);
  uint16 GetThroughputRxDelayTolerance(const char* t);
  void SetThroughputRxDelayTolerance(const char* t, uint16 v);
  int8 GetThroughputRxDataSource(const char* t);
  void SetThroughputRxDataSource(const char* t, int8 v);
  bool GetThroughputRxPatternIsASCII(const char* t);
  void SetThroughputRxPatternIsASCII(const char* t, bool v);
  std::string GetThroughputRxDataFile(const char* t);
  void SetThroughputRxDataFile(const char* t, const char* file);
  int32 GetThroughputRxCount(const char* t);
  void SetThroughputRxCount(const char* t, int32 v);
  // The data pattern, one for all transports: the bytes, or null and count 0.
  const uint8* GetThroughputDataPattern(int32& count);
  void SetThroughputDataPattern(const uint8* bytes, int32 count);

  // ---- SCO audio test ---------------------------------------------------------------------
  uint8 GetSCORefreshRate();
  void SetSCORefreshRate(uint8 v);
  uint8 GetSCOWriteSize();
  void SetSCOWriteSize(uint8 v);
  uint8 GetSCOInitiationWriteCount();
  void SetSCOInitiationWriteCount(uint8 v);
  std::string GetSCODefaultAudioFile();
  void SetSCODefaultAudioFile(const char* file);
  std::string GetSCOTxSendFile(const char* t);
  void SetSCOTxSendFile(const char* t, const char* file);
  uint32 GetSCOTxCount(const char* t);
  void SetSCOTxCount(const char* t, uint32 v);
  bool GetSCOTxSendOnFirstReceive(const char* t);
  void SetSCOTxSendOnFirstReceive(const char* t, bool v);
  bool GetSCORxSave(const char* t);
  void SetSCORxSave(const char* t, bool v);
  // Pattern 4: null for a transport without its own file.
  const char* GetSCORxSaveFile(const char* t);
  void SetSCORxSaveFile(const char* t, const char* file);
  bool GetSCORxCompare(const char* t);
  void SetSCORxCompare(const char* t, bool v);
  std::string GetSCORxCompareFile(const char* t);
  void SetSCORxCompareFile(const char* t, const char* file);
  uint32 GetSCORxCount(const char* t);
  void SetSCORxCount(const char* t, uint32 v);
  uint8 GetSCORxInputCoding(const char* t);
  void SetSCORxInputCoding(const char* t, uint8 v);
  uint8 GetSCORxInputFormat(const char* t);
  void SetSCORxInputFormat(const char* t, uint8 v);

  // ---- HID profile and report descriptors --------------------------------------------------
  // The transport's descriptor name, else the last one set, else null.
  const char* GetHIDReportDescriptorName(const char* t);
  void SetHIDReportDescriptorName(const char* t, const char* name);
  void LoadReportDescriptors(ReportDescriptorStore_t& list);
  void SaveReportDescriptors(ReportDescriptorStore_t& list);

  // ---- L2CAP -------------------------------------------------------------------------------
  int8 GetL2CAPConnectMode(const char* t);
  void SetL2CAPConnectMode(const char* t, int8 v);
  bool GetL2CAPAllowRoleSwitch(const char* t);
  void SetL2CAPAllowRoleSwitch(const char* t, bool v);
  bool GetL2CAPAcceptIncoming(const char* t);
  void SetL2CAPAcceptIncoming(const char* t, bool v);
  bool GetL2CAPSwitchToMaster(const char* t);
  void SetL2CAPSwitchToMaster(const char* t, bool v);

  // ---- Download-window paths and manual download -------------------------------------------
  const char* GetLastMinidriverPath(const char* key);
  void SetLastMinidriverPath(const char* key, const char* path);
  const char* GetLastFirmwarePath(const char* key);
  void SetLastFirmwarePath(const char* key, const char* path);
  const char* GetLastConfigPath(const char* key);
  void SetLastConfigPath(const char* key, const char* path);
  const char* GetLastBurnImagePath(const char* key);
  void SetLastBurnImagePath(const char* key, const char* path);
  uint8 GetManualDownloadOperation(const char* t);
  void SetManualDownloadOperation(const char* t, uint8 v);
  uint8 GetManualDownloadMedia(const char* t);  // 11 or more read as 0
  void SetManualDownloadMedia(const char* t, uint8 v);
  uint8 GetManualDownloadType(const char* t);
  void SetManualDownloadType(const char* t, uint8 v);
  uint16 GetManualDownloadAddress(const char* t);
  void SetManualDownloadAddress(const char* t, uint16 v);
  uint8 GetManualDownloadLength(const char* t);
  void SetManualDownloadLength(const char* t, uint8 v);
  const uint8* GetManualDownloadWriteData(int32& count);
  void SetManualDownloadWriteData(const uint8* bytes, int32 count);

  // ---- Device presets -------------------------------------------------------------------------
  // Adds the built-in catalogue once per set of preferences ('dcpi').
  void LoadPresetCatalogue();
  int32 CountDeviceConfigPresets();
  bool GetDeviceConfigPresetName(int32 index, std::string& out);
  // The preset of that name (case ignored) with its crystal error set to 0;
  // false, and the blank preset, when there is none.
  bool GetDeviceConfigPreset(const char* name, DevicePreset_t& out);
  // Replaces a preset of the same name (case ignored), then inserts before
  // index (-1 appends).
  void AddDeviceConfigPreset(const DevicePreset_t& preset, int32 index);
  void RemoveDeviceConfigPreset(const char* name);
  bool DeviceConfigPresetExists(const char* name);
  const char* GetPresetFolder();
  void SetPresetFolder(const char* folder);
  void GetOTAFWUPreset(const char* transport, DevicePreset_t& out);
  void SetOTAFWUPreset(const char* transport, const DevicePreset_t& preset);
  void GetDownloadWindowPreset(const char* transport, DevicePreset_t& out);
  void SetDownloadWindowPreset(const char* transport, const DevicePreset_t& preset);
  // The export and import flows with their dialogs and boxes (prefs_ui).
  void ExportDeviceConfigPresets();
  bool SelectPresetsForExport(DataContainer_t& container, const char* folder);
  void ImportDeviceConfigPresets(void* window);

  // ---- HCI download parameters ------------------------------------------------------------------
  void GetHCIDownloadParams(const char* transport, HCIDownloadParams_t& out);
  void SetHCIDownloadParams(const char* transport, const HCIDownloadParams_t& params);

 private:
  bool GetBool(uint32 item, bool default_value);
  uint8 GetU8(uint32 item, uint8 default_value);
  const char* GetOptionalText(uint32 item);
  void SetOptionalText(uint32 item, const char* text);
  int32 FindTransport(uint32 list_item, const char* transport);
  int32 PairTransportList(uint32 list_item, uint32 value_item, uint32 value_type);
  int32 FindPreset(const char* name);
  const char* GetKeyedPath(uint32 keys, uint32 paths, uint32 last, const char* key);
  void SetKeyedPath(uint32 keys, uint32 paths, uint32 last, const char* key, const char* path);
  template <typename T>
  T GetPerTransport(uint32 stem, uint32 value_item, const char* transport, T default_value);
  template <typename T>
  void SetPerTransport(uint32 stem, uint32 value_item, const char* transport, T value);
  template <typename T>
  T GetPerTransport3(uint32 list, uint32 value_item, uint32 default_item, const char* transport, T default_value);
  template <typename T>
  void SetPerTransport3(uint32 list, uint32 value_item, uint32 default_item, const char* transport, T value);
  bool GetRecord(uint32 list, uint32 records, const char* transport, DataContainer_t& out);
  void SetRecord(uint32 list, uint32 records, const char* transport, const DataContainer_t& record);

  std::vector<std::string> m_used_transports;
  bool m_used_transports_loaded = false;
  PresetMenuRefresh_t m_refresh_menus;
  SavePreferences_t m_save_preferences;
};
