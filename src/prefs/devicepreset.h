#pragma once
// A device preset: everything the download tools need to know about one kind
// of device, kept as one-element items of a container (its raw bytes are what
// the preset list and the binary preset files store).
//
// Items (key in the preset file / item / type):
//   ConfigFSOffset fsof UI16, DLReadWriteMode drwm _UI8 (0-6), DLWriteVerifyMode
//   dwvm _UI8 (0-2), DLMaxWriteSize dmws _UI8, DLSectorEraseMode dsem _UI8 (0-3),
//   DLDTRReset ddtr BOOL, DLPostResetDelay_ms dprd UI32, DLAutobaud dlab BOOL,
//   DLAutobaudRepeat darp BOOL, DLAutobaudRepeatDelay_ms dard UI32,
//   DLWaitForLaunchAnnounce dw4l BOOL, DLConfigReprogramIF_PLL ifpl BOOL,
//   DLUsbBulkPipe bulk BOOL, DLMinidriver dlmd BOOL, minidriver paths mUSB mNET
//   mSDI mUPR mUAR _STR, DLFirmware dlfw BOOL, DLFirmwareTargeting fwta _UI8
//   (0-3), FirmwarePath fwpa _STR, DLConfig dcfg BOOL, DLConfigTargeting cdta
//   _UI8 (0-12), ConfigPath cfgp _STR, DLConfigFixedHeader dcfh BOOL,
//   DLConfigFixedHeaderFromBurnImage fhbi BOOL, DLConfigOmitRF_PLL norf BOOL,
//   DLConfigIncludeChargerConfig chrg BOOL, DLConfigDFUKey kdfu UI32,
//   DLConfigCrystalpll_sel pllS __I8, DLConfigCrystalFreqMHzX10000 ffrq UI32,
//   DLConfigOutputPowerAdjust opad _UI8, DLConfigImpedanceMatchTuning imtu _UI8,
//   DLConfigSerialControlBaudRate cscb UI32, DLConfigEEPROMAccessSpeed ceas
//   _UI8 (0-3), DLConfigVSOffset cvso UI16, ConfigDSLocation dslc UI32,
//   DLConfigSSLocation sslc UI32, DLConfigVSLocation cvsa UI32,
//   DLConfigVSLength cvsl UI32, DLConfigRemoteDeviceCount drdc _UI8,
//   DLConfigBD_ADDRBase bdad BY[6] (byte 0 least significant),
//   DLConfigFixedBD_ADDRFlag fbaf _UI8 (0-2), OTAFWUAckAllRecords oack BOOL,
//   OTAFWUUpdateFirmware oudf BOOL, OTAFWUUpdateConfig oudc BOOL; without a key:
//   name _STR, fppm __I8 (crystal error, ppm), dlms BOOL (manual standby), dlat
//   UI32 (answer time-out, ms), and the expanded minidriver paths *USB *NET *SDI
//   *UPR *UAR _STR.
//
// Presets built by Reset, the catalogue or the text reader carry every item
// but bulk, kdfu, fppm, dlms and dlat. A preset taken from a stored blob may lack
// items: a getter then answers the blank preset's value (with a debug-log
// line), never an assertion.
//
// Paths are POSIX paths. "[MINIDRIVERS]" at the start of a minidriver path
// stands for the program's minidriver folder; "[HWP_FOLDER]" at the start of
// a firmware or configuration path for the folder of the preset file.
#include <string>

#include "win32support/datacontainer.h"
#include "win32support/supportdefs.h"

class BufferedFile_t;

class DevicePreset_t : public DataContainer_t {
 public:
  DevicePreset_t();
  DevicePreset_t(const DevicePreset_t& other);
  DevicePreset_t& operator=(const DevicePreset_t& other);
  ~DevicePreset_t() override;

  // Makes this the blank preset: emptied, the blank template, no name.
  void Reset();
  // Replaces the contents with element index of the DTCN item name of another
  // container; false (and an emptied preset) when there is no such element.
  bool Load(const DataContainer_t& container, uint32 name, int32 index);
  // Stores the raw bytes as element index of the DTCN item: replaced with
  // overwrite, else inserted before index (-1 appends).
  void Save(DataContainer_t& container, uint32 name, int32 index, bool overwrite) const;

  // The four templates of the built-in catalogue; each empties the preset first.
  void ApplyARMTemplate();
  void Apply8051Template();
  void ApplyBlankTemplate();
  void ApplyOTATemplate();

  // ---- Keys ------------------------------------------------------------------
  const char* Name() const;
  void SetName(const char* name);

  uint16 ConfigFSOffset() const;
  void SetConfigFSOffset(uint16 v);
  uint8 DLReadWriteMode() const;
  void SetDLReadWriteMode(uint8 v);
  uint8 DLWriteVerifyMode() const;
  void SetDLWriteVerifyMode(uint8 v);
  uint8 DLMaxWriteSize() const;
  void SetDLMaxWriteSize(uint8 v);
  uint8 DLSectorEraseMode() const;
  void SetDLSectorEraseMode(uint8 v);
  bool DLDTRReset() const;
  void SetDLDTRReset(bool v);
  uint32 DLPostResetDelay_ms() const;
  void SetDLPostResetDelay_ms(uint32 v);
  bool DLAutobaud() const;
  void SetDLAutobaud(bool v);
  bool DLAutobaudRepeat() const;
  void SetDLAutobaudRepeat(bool v);
  uint32 DLAutobaudRepeatDelay_ms() const;
  void SetDLAutobaudRepeatDelay_ms(uint32 v);
  bool DLWaitForLaunchAnnounce() const;
  void SetDLWaitForLaunchAnnounce(bool v);
  bool DLConfigReprogramIF_PLL() const;
  void SetDLConfigReprogramIF_PLL(bool v);
  bool DLUsbBulkPipe() const;
  void SetDLUsbBulkPipe(bool v);
  bool DLMinidriver() const;
  void SetDLMinidriver(bool v);
  bool DLFirmware() const;
  void SetDLFirmware(bool v);
  uint8 DLFirmwareTargeting() const;
  void SetDLFirmwareTargeting(uint8 v);
  const char* FirmwarePath() const;
  // Null removes the item; an empty text is stored as such.
  void SetFirmwarePath(const char* path);
  bool DLConfig() const;
  void SetDLConfig(bool v);
  uint8 DLConfigTargeting() const;
  void SetDLConfigTargeting(uint8 v);
  const char* ConfigPath() const;
  void SetConfigPath(const char* path);
  bool DLConfigFixedHeader() const;
  void SetDLConfigFixedHeader(bool v);
  bool DLConfigFixedHeaderFromBurnImage() const;
  void SetDLConfigFixedHeaderFromBurnImage(bool v);
  bool DLConfigOmitRF_PLL() const;
  void SetDLConfigOmitRF_PLL(bool v);
  bool DLConfigIncludeChargerConfig() const;
  void SetDLConfigIncludeChargerConfig(bool v);
  uint32 DLConfigDFUKey() const;
  void SetDLConfigDFUKey(uint32 v);
  bool HasDLConfigDFUKey() const;
  int8 DLConfigCrystalpll_sel() const;
  void SetDLConfigCrystalpll_sel(int8 v);
  uint32 DLConfigCrystalFreqMHzX10000() const;
  void SetDLConfigCrystalFreqMHzX10000(uint32 v);
  uint8 DLConfigOutputPowerAdjust() const;
  void SetDLConfigOutputPowerAdjust(uint8 v);
  uint8 DLConfigImpedanceMatchTuning() const;
  void SetDLConfigImpedanceMatchTuning(uint8 v);
  uint32 DLConfigSerialControlBaudRate() const;
  void SetDLConfigSerialControlBaudRate(uint32 v);
  uint8 DLConfigEEPROMAccessSpeed() const;
  void SetDLConfigEEPROMAccessSpeed(uint8 code);
  uint16 DLConfigVSOffset() const;
  void SetDLConfigVSOffset(uint16 v);
  uint32 ConfigDSLocation() const;
  void SetConfigDSLocation(uint32 v);
  uint32 DLConfigSSLocation() const;
  void SetDLConfigSSLocation(uint32 v);
  uint32 DLConfigVSLocation() const;
  void SetDLConfigVSLocation(uint32 v);
  uint32 DLConfigVSLength() const;
  void SetDLConfigVSLength(uint32 v);
  uint8 DLConfigRemoteDeviceCount() const;
  void SetDLConfigRemoteDeviceCount(uint8 v);
  // Six bytes, byte 0 least significant (the blank template's when absent).
  const uint8* DLConfigBD_ADDRBase() const;
  void SetDLConfigBD_ADDRBase(const uint8* six_bytes);
  uint8 DLConfigFixedBD_ADDRFlag() const;
  void SetDLConfigFixedBD_ADDRFlag(uint8 v);
  bool OTAFWUAckAllRecords() const;
  void SetOTAFWUAckAllRecords(bool v);
  bool OTAFWUUpdateFirmware() const;
  void SetOTAFWUUpdateFirmware(bool v);
  bool OTAFWUUpdateConfig() const;
  void SetOTAFWUUpdateConfig(bool v);
  // Crystal frequency error in ppm and manual standby: set by whoever prepares
  // a download; 0 and false when absent.
  int8 CrystalErrorPPM() const;
  void SetCrystalErrorPPM(int8 v);
  bool DLManualStandby() const;
  void SetDLManualStandby(bool v);
  // How long a download waits for an answer of the device (acknowledgement,
  // launch, media select, erase) before it gives up; 0 (or absent) is the
  // download's own limit.
  uint32 DLAnswerTimeout_ms() const;
  void SetDLAnswerTimeout_ms(uint32 v);

  // Derived questions.
  bool DLARMMode() const;                // read/write modes 3-6
  bool IsConfigTargetingFlash() const;   // targets 8-11
  bool IsConfigTargetingEEPROM() const;  // targets 0-7

  // ---- Minidriver paths --------------------------------------------------------
  // mUSB for "usb...", mNET for "net...", mUPR for "com..." ending in "nfc",
  // mUAR for other "com...", mSDI for "sdio..."; 0 (after an assertion) else.
  static uint32 MinidriverPathTag(const char* transport);
  // The path for the transport: the "[MINIDRIVERS]" token expanded (the
  // expanded text is cached in the preset); a "net" transport without a path
  // of its own takes the USB path; null when there is none.
  const char* DLMinidriverPath(const char* transport);
  // A path under the minidriver folder is stored with the token.
  void SetDLMinidriverPath(const char* transport, const char* path);
  // The stored text of a minidriver item (token not expanded), or null.
  const char* StoredMinidriverPath(uint32 tag) const;
  // The folder "[MINIDRIVERS]" stands for: the program folder's "Minidrivers"
  // subfolder (or, for a program in a "BTApp/Debug" folder, "Minidriver/rel"
  // in place of those two).
  static void GetMinidriverFolder(std::string& out);
  // The rule behind GetMinidriverFolder, for a given program folder.
  static std::string MinidriverFolderFor(const std::string& program_folder);

  // ---- Preset-file paths -------------------------------------------------------
  // Firmware and configuration paths under the folder (folder + '/') become
  // "[HWP_FOLDER]" + the rest; the reverse replaces the token by the folder.
  void MakePathsRelativeToPresetFile(const char* folder);
  void ExpandPresetFilePaths(const char* folder);

  // New random bytes 0 and 1 of the BD_ADDR base.
  void RandomizeBD_ADDR();
  // The values that presets of binary preset files before version 9 lacked.
  void UpgradeOldPreset();

  // ---- Text form -----------------------------------------------------------------
  // True when every text the block would hold can be read back: no double
  // quote or line end in the name or in a written path (such presets come
  // only from old binary files).
  bool IsWritableAsText(std::string* offending = nullptr) const;
  // The preset's block, as WriteText writes it.
  void FormatText(std::string& out) const;
  // Appends the block to the open file: the first negative status of a write,
  // else 0. A preset that cannot be read back (IsWritableAsText) is refused
  // with eSTAT_invalid_parameter before anything is written.
  status_t WriteText(BufferedFile_t& file) const;
  // Reads one block from length bytes of text: the bytes consumed through the
  // closing brace, 0 when only whitespace is left, or a negative status.
  // message (optional) is emptied and may receive a text for the user.
  int32 ParseText(const char* text, int32 length, bool pass_8051, std::string* message);

 private:
  uint8 U8(uint32 item, uint8 fallback) const;
  uint16 U16(uint32 item, uint16 fallback) const;
  uint32 U32(uint32 item, uint32 fallback) const;
  int8 I8(uint32 item, int8 fallback) const;
  bool Bool(uint32 item, bool fallback) const;
  const char* Text(uint32 item) const;
  void SetText(uint32 item, const char* text);
  void ReportMissing(uint32 item) const;
};

// Parses "<number> MHz" (up to four digits after a point) into
// DLConfigCrystalFreqMHzX10000: 0, eSTAT_invalid_parameter for a malformed
// text, eSTAT_value_out_of_bounds outside 7.68-40 MHz or for more than four decimals.
status_t SetCrystalFrequencyFromText(const char* text, DevicePreset_t& preset);

// Display names of the enumerations (null for a code without a name).
const char* ReadWriteModeName(uint8 code);
const char* WriteVerifyModeName(uint8 code);
const char* SectorEraseModeName(uint8 code);
const char* FirmwareTargetingName(uint8 code);
const char* ConfigTargetingName(uint8 code);
const char* FixedBDAddrFlagName(uint8 code);
const char* CrystalPresetName(int8 code);

// A path read from a preset file: a relative path's '\' separators become
// '/'. False for a path that names a drive ("C:...").
bool NormalizePresetFilePath(std::string& path);
