// HCI download parameters.
#include "prefs/hcidownloadparams.h"

#include <cstdlib>

#include "win32support/debuglog.h"

namespace {
// The tags are multi-character literals, and stored blobs are searched by them. If one changes,
// values saved under the old tag are no longer found and the getters fall back.
constexpr uint32 cWriteVerify = 'hwvm';
constexpr uint32 cChipErase = 'cebd';
constexpr uint32 cReboot = 'rebt';
constexpr uint32 cMinidriver = 'dlmd';
constexpr uint32 cMinidriverPath = 'mdpa';
constexpr uint32 cFirmware = 'dlfw';
constexpr uint32 cFirmwarePath = 'fwpa';
constexpr uint32 cFailsafe = 'dlfc';
constexpr uint32 cFailsafePath = 'fcpa';
constexpr uint32 cBDAddr = 'bdad';
// Byte 0 is least significant, so this reads AA:AA:AA:00:00:00. Static storage lets GetBD_ADDR
// return a pointer to it.
const uint8 cFallbackBDAddr[6] = {0x00, 0x00, 0x00, 0xAA, 0xAA, 0xAA};

void LogMissing(const char* what) {
  LogDebugMessage("HCIDownloadParams_t: no %s item; its default is used\n", what);
}
}  // namespace

HCIDownloadParams_t::HCIDownloadParams_t() = default;
HCIDownloadParams_t::HCIDownloadParams_t(const HCIDownloadParams_t& other) : DataContainer_t(other) {}
HCIDownloadParams_t& HCIDownloadParams_t::operator=(const HCIDownloadParams_t& other) {
  DataContainer_t::operator=(other);
  return *this;
}
HCIDownloadParams_t::~HCIDownloadParams_t() = default;

// These values must stay in step with the fallbacks in the getters below, or a set lacking an item
// would act differently from a fresh one. Only the BD_ADDR differs: random low bytes here, zeros
// in the fallback.
void HCIDownloadParams_t::SetDefaults() {
  SetWriteVerifyMode(0);
  SetChipEraseBeforeDownload(true);
  SetRebootAfterDownload(true);
  SetDownloadMinidriver(true);
  SetDownloadFirmware(true);
  SetDownloadFailsafeConfig(false);
  uint8 bd[6];
  // The cast keeps the low eight bits; the sequence depends on the seed in force for the process.
  bd[0] = (uint8)rand();
  bd[1] = (uint8)rand();
  bd[2] = (uint8)rand();
  bd[3] = bd[4] = bd[5] = 0xAA;
  SetBD_ADDR(bd);
}

bool HCIDownloadParams_t::Load(const DataContainer_t& container, uint32 name, int32 index) {
  // The range test runs first, so GetDTCN is reached only for an existing element: with two
  // elements, -1 and 2 both fail here.
  if (index < 0 || index >= container.CountDTCN(name) || !container.GetDTCN(name, *this, index)) {
    Clear(true);
    return false;
  }
  return true;
}

bool HCIDownloadParams_t::Bool(uint32 item, bool fallback) const {
  // The comma expression logs first, then yields the fallback.
  if (CountBOOL(item) == 0) return LogMissing("flag"), fallback;
  return GetBOOL(item, 0);
}
// An absent path is a normal state, so nothing is logged.
const char* HCIDownloadParams_t::Text(uint32 item) const { return CountSTRING(item) == 0 ? nullptr : GetSTRING(item, 0); }

uint8 HCIDownloadParams_t::GetWriteVerifyMode() const {
  if (CountUINT8(cWriteVerify) == 0) return LogMissing("write/verify mode"), 0;
  uint8 mode = GetUINT8(cWriteVerify, 0);
  // The setter stores any value and the limit applies on reading: 2 stays 2, while 3 or 255 gives
  // 0 and the stored item is unchanged.
  return mode >= 3 ? 0 : mode;
}
void HCIDownloadParams_t::SetWriteVerifyMode(uint8 mode) { SetUINT8(cWriteVerify, mode, 0); }
bool HCIDownloadParams_t::GetChipEraseBeforeDownload() const { return Bool(cChipErase, true); }
void HCIDownloadParams_t::SetChipEraseBeforeDownload(bool on) { SetBOOL(cChipErase, on, 0); }
bool HCIDownloadParams_t::GetRebootAfterDownload() const { return Bool(cReboot, true); }
void HCIDownloadParams_t::SetRebootAfterDownload(bool on) { SetBOOL(cReboot, on, 0); }
bool HCIDownloadParams_t::GetDownloadMinidriver() const { return Bool(cMinidriver, true); }
void HCIDownloadParams_t::SetDownloadMinidriver(bool on) { SetBOOL(cMinidriver, on, 0); }
const char* HCIDownloadParams_t::GetMinidriverPath() const { return Text(cMinidriverPath); }
void HCIDownloadParams_t::SetMinidriverPath(const char* path) { SetSTRING(cMinidriverPath, path ? path : "", 0); }
bool HCIDownloadParams_t::GetDownloadFirmware() const { return Bool(cFirmware, true); }
void HCIDownloadParams_t::SetDownloadFirmware(bool on) { SetBOOL(cFirmware, on, 0); }
const char* HCIDownloadParams_t::GetFirmwarePath() const { return Text(cFirmwarePath); }
void HCIDownloadParams_t::SetFirmwarePath(const char* path) { SetSTRING(cFirmwarePath, path ? path : "", 0); }
bool HCIDownloadParams_t::GetDownloadFailsafeConfig() const { return Bool(cFailsafe, false); }
void HCIDownloadParams_t::SetDownloadFailsafeConfig(bool on) { SetBOOL(cFailsafe, on, 0); }
const char* HCIDownloadParams_t::GetFailsafeConfigPath() const { return Text(cFailsafePath); }
void HCIDownloadParams_t::SetFailsafeConfigPath(const char* path) { SetSTRING(cFailsafePath, path ? path : "", 0); }
const uint8* HCIDownloadParams_t::GetBD_ADDR() const {
  int32 size = 0;
  const uint8* bytes = CountBYTEARRAY(cBDAddr) == 0 ? nullptr : GetBYTEARRAY(cBDAddr, size, 0);
  // An item of the wrong length, say five bytes, counts as missing, so callers can rely on six
  // readable bytes.
  if (bytes == nullptr || size != 6) return LogMissing("BD_ADDR"), cFallbackBDAddr;
  return bytes;
}
// The length is fixed, so the caller must supply six bytes, least significant first.
void HCIDownloadParams_t::SetBD_ADDR(const uint8* six_bytes) { SetBYTEARRAY(cBDAddr, six_bytes, 6, 0); }
