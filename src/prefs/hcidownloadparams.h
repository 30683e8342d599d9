#pragma once
// The options of an HCI download (.hcd files through vendor commands): what is
// downloaded, from which files, verification, chip erase, reboot and the
// BD_ADDR to program. One-element items:
//   hwvm _UI8 write/verify mode 0-2    cebd BOOL chip erase first
//   rebt BOOL reboot afterwards        dlmd BOOL minidriver   mdpa _STR its file
//   dlfw BOOL firmware   fwpa _STR     dlfc BOOL failsafe configuration   fcpa _STR
//   bdad BY[6] BD_ADDR, byte 0 least significant
// A set taken from a stored blob may lack items: the getters then answer the
// defaults (with a debug-log line), never an assertion.
#include "win32support/datacontainer.h"

class HCIDownloadParams_t : public DataContainer_t {
 public:
  HCIDownloadParams_t();
  HCIDownloadParams_t(const HCIDownloadParams_t& other);
  HCIDownloadParams_t& operator=(const HCIDownloadParams_t& other);
  ~HCIDownloadParams_t() override;

  // The defaults; paths already set stay. The BD_ADDR is AA:AA:AA followed by
  // three random bytes.
  void SetDefaults();
  // Element index of the DTCN item name of another container; false (emptied)
  // when there is none.
  bool Load(const DataContainer_t& container, uint32 name, int32 index);

  uint8 GetWriteVerifyMode() const;  // 3 or more read as 0
  void SetWriteVerifyMode(uint8 mode);
  bool GetChipEraseBeforeDownload() const;
  void SetChipEraseBeforeDownload(bool on);
  bool GetRebootAfterDownload() const;
  void SetRebootAfterDownload(bool on);
  bool GetDownloadMinidriver() const;
  void SetDownloadMinidriver(bool on);
  // Paths: null when absent; a setter given null stores an empty text.
  const char* GetMinidriverPath() const;
  void SetMinidriverPath(const char* path);
  bool GetDownloadFirmware() const;
  void SetDownloadFirmware(bool on);
  const char* GetFirmwarePath() const;
  void SetFirmwarePath(const char* path);
  bool GetDownloadFailsafeConfig() const;
  void SetDownloadFailsafeConfig(bool on);
  const char* GetFailsafeConfigPath() const;
  void SetFailsafeConfigPath(const char* path);
  const uint8* GetBD_ADDR() const;
  void SetBD_ADDR(const uint8* six_bytes);

 private:
  bool Bool(uint32 item, bool fallback) const;
  const char* Text(uint32 item) const;
};
