// The built-in preset catalogue. Each entry is one row of data applied by one
// routine, always to an emptied preset, so that no value of an entry leaks
// into the next one and an entry without minidriver paths has none.
#include "prefs/presetcatalogue.h"

#include <cstdlib>

#include "win32support/assertsupport.h"

namespace {

struct PresetCatalogueRow_t {
  const char* name;
  uint16 fs_offset;
  uint8 read_write_mode;
  uint8 write_verify_mode;
  uint8 max_write_size;
  uint8 sector_erase_mode;
  bool autobaud;
  uint32 autobaud_repeat_delay_ms;
  bool minidriver;
  // Stored minidriver paths for USB, TCP relay, SDIO, UART and UART with NFC.
  const char* minidriver_paths[5];
  bool firmware;
  uint8 firmware_targeting;
  bool config;
  uint8 config_targeting;
  bool fixed_header;
  bool omit_rf_pll;
  bool charger_config;
  int8 crystal;
  uint32 crystal_freq;
  uint32 serial_control_baud;
  uint16 vs_offset;
  uint32 ds_location;
  uint32 ss_location;
  uint32 vs_location;
  uint32 vs_length;
  uint8 remote_device_count;
  uint8 bd_addr[6];     // byte 0 least significant; the low random_bytes are drawn
  uint8 random_bytes;   // 0, 2, 3 or 6
  bool sets_dfu_key;    // to 0xFFFFFFFF, the value an absent key reads as
};

const PresetCatalogueRow_t cRows[cPresetCatalogueCount] = {
#include "prefs/presetcatalogue_rows.inc"
};

void ApplyRow(const PresetCatalogueRow_t& row, DevicePreset_t& p) {
  // 8051 boot code is driven at 57600 baud; the others at 115200.
  const bool is_8051 = row.read_write_mode <= 2;
  const char* transports[5] = {"usb0", "net127.0.0.1", "sdio0", is_8051 ? "com1@57600" : "com1@115200",
                               "com1@57600nfc"};
  p.Clear(true);
  p.SetName(row.name);
  p.SetConfigFSOffset(row.fs_offset);
  p.SetDLReadWriteMode(row.read_write_mode);
  p.SetDLWriteVerifyMode(row.write_verify_mode);
  p.SetDLMaxWriteSize(row.max_write_size);
  p.SetDLSectorEraseMode(row.sector_erase_mode);
  p.SetDLDTRReset(false);
  p.SetDLPostResetDelay_ms(100);
  p.SetDLAutobaud(row.autobaud);
  p.SetDLAutobaudRepeat(true);
  p.SetDLAutobaudRepeatDelay_ms(row.autobaud_repeat_delay_ms);
  p.SetDLWaitForLaunchAnnounce(false);
  p.SetDLConfigReprogramIF_PLL(false);
  p.SetDLMinidriver(row.minidriver);
  for (int i = 0; i < 5; ++i)
    if (row.minidriver_paths[i] != nullptr) p.SetDLMinidriverPath(transports[i], row.minidriver_paths[i]);
  p.SetDLFirmware(row.firmware);
  p.SetDLFirmwareTargeting(row.firmware_targeting);
  p.SetDLConfig(row.config);
  p.SetDLConfigTargeting(row.config_targeting);
  p.SetDLConfigFixedHeader(row.fixed_header);
  p.SetDLConfigFixedHeaderFromBurnImage(false);
  p.SetDLConfigOmitRF_PLL(row.omit_rf_pll);
  p.SetDLConfigIncludeChargerConfig(row.charger_config);
  if (row.sets_dfu_key) p.SetDLConfigDFUKey(0xFFFFFFFFu);
  p.SetDLConfigCrystalpll_sel(row.crystal);
  p.SetDLConfigCrystalFreqMHzX10000(row.crystal_freq);
  p.SetDLConfigOutputPowerAdjust(40);
  p.SetDLConfigImpedanceMatchTuning(31);
  p.SetDLConfigSerialControlBaudRate(row.serial_control_baud);
  p.SetDLConfigEEPROMAccessSpeed(1);
  p.SetDLConfigVSOffset(row.vs_offset);
  p.SetConfigDSLocation(row.ds_location);
  p.SetDLConfigSSLocation(row.ss_location);
  p.SetDLConfigVSLocation(row.vs_location);
  p.SetDLConfigVSLength(row.vs_length);
  p.SetDLConfigRemoteDeviceCount(row.remote_device_count);
  uint8 bd[6];
  for (int i = 0; i < 6; ++i) bd[i] = i < row.random_bytes ? (uint8)rand() : row.bd_addr[i];
  p.SetDLConfigBD_ADDRBase(bd);
  p.SetDLConfigFixedBD_ADDRFlag(0);
  p.SetOTAFWUAckAllRecords(false);
  p.SetOTAFWUUpdateFirmware(true);
  p.SetOTAFWUUpdateConfig(true);
}

}  // namespace

void ApplyPresetCatalogueEntry(int32 entry, DevicePreset_t& preset) {
  ASSERT(entry >= 1 && entry <= cPresetCatalogueCount);
  if (entry < 1 || entry > cPresetCatalogueCount) {
    preset.Clear(true);
    return;
  }
  ApplyRow(cRows[entry - 1], preset);
}

void DevicePreset_t::ApplyARMTemplate() { ApplyPresetCatalogueEntry(cARMTemplateEntry, *this); }
void DevicePreset_t::Apply8051Template() { ApplyPresetCatalogueEntry(k8051TemplateEntry, *this); }
void DevicePreset_t::ApplyBlankTemplate() { ApplyPresetCatalogueEntry(cBlankTemplateEntry, *this); }
void DevicePreset_t::ApplyOTATemplate() { ApplyPresetCatalogueEntry(cOTATemplateEntry, *this); }
