// Loading the files of an HCI download: what each refusal says and returns
// before anything reaches a device, and a firmware that loads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/hcidownload.h"
#include "imagetestsupport.h"
#include "platform/oserror.h"
#include "win32support/usererrorsupport.h"

namespace {

// Feeds files to HCIDownloadOperation_t::Load and compares the status and the message it returns.
// Each case prepares its files, fills HCIDownloadParams_t, constructs the operation from it and
// calls Load once, so nothing carries over from one case to the next. The first test covers bad,
// missing and good files of ordinary size; the second covers the size limit for minidriver and
// configuration.
TEST(HCIDownloadOperation, LoadRefusesUnusableFilesInTheirOwnWords) {
  const std::string empty = imagetest::WriteText("empty.hex", ":00000001FF\r\n");
  // The bytes 04, 01, 02, 03 and 04 add up to 0x0E, whose two's complement is F2; this record ends
  // in F3, while good.hex has the same record with the right sum.
  const std::string checksum = imagetest::WriteText("checksum.hex", ":0400000001020304F3\r\n:00000001FF\r\n");
  const std::string good = imagetest::WriteText("good.hex", ":0400000001020304F2\r\n:00000001FF\r\n");
  const std::string missing = imagetest::PathFor("absent.hex");
  // Write_RAM_Compressed (0xFC71) cannot be read back.
  const std::string compressed =
      imagetest::WriteText("compressed.hcd", std::string("\x71\xFC\x05\x00\x00\x23\x00\x01", 8));
  // An empty path switches its stage off, because the loop derives both download flags from the
  // paths. Only the beginning of the message is given, which leaves open the system's own words
  // for a missing file.
  struct {
    const char* what;
    std::string firmware, config;
    uint8 mode;
    status_t status;
    std::string text;  // the message's beginning
  } cases[] = {
      {"a hex file without data records", empty, "", 0, eSTAT_invalid_hex_file,
       "Reading the firmware file failed.  Error: Invalid hex file: no data records  File: " + empty},
      {"a record with a wrong checksum", checksum, "", 0, eSTAT_invalid_hex_file,
       "Reading the firmware file failed.  Error: Invalid hex file: invalid checksum on line 1"},
      {"no firmware file", missing, "", 0, ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND),
       "Opening the firmware file failed.  Error: "},
      {"compressed configuration with verify", "", compressed, 2, eSTAT_compressed_write_not_verifiable,
       "Config file contains Write_RAM_Compressed, which can't be verified."},
      {"compressed configuration written only", "", compressed, 1, eSTAT_ok, ""},
      {"a firmware of one record", good, "", 0, eSTAT_ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HCIDownloadParams_t params;
    params.SetDownloadMinidriver(false);
    params.SetDownloadFirmware(!c.firmware.empty());
    params.SetFirmwarePath(c.firmware.c_str());
    params.SetDownloadFailsafeConfig(!c.config.empty());
    params.SetFailsafeConfigPath(c.config.c_str());
    params.SetWriteVerifyMode(c.mode);
    HCIDownloadOperation_t operation(params);
    std::string message;
    EXPECT_EQ(c.status, operation.Load(message));
    EXPECT_EQ(c.text, message.substr(0, c.text.size()));
    // An empty expected text matches the start of any message, so success needs this second check
    // that Load said nothing.
    if (c.status == eSTAT_ok) {
      EXPECT_EQ("", message);
    }
  }
}

// A minidriver or configuration far larger than any controller's RAM is
// refused before it is read, and the window's message says why in numbers.
TEST(HCIDownloadOperation, AnHCDFileAboveTheLimitIsRefusedWithItsSize) {
  const std::string huge = imagetest::PathFor("huge-minidriver.hcd");
  // Setting the length leaves a hole instead of data, so 1 GiB costs hardly any disk space.
  ASSERT_EQ(0, std::system(("truncate -s 1G " + huge).c_str()));
  for (const bool minidriver : {true, false}) {
    SCOPED_TRACE(minidriver ? "minidriver" : "configuration");
    HCIDownloadParams_t params;
    // Both paths name the same file but one flag is on, so the message must name the stage that
    // was switched on.
    params.SetDownloadMinidriver(minidriver);
    params.SetMinidriverPath(huge.c_str());
    params.SetDownloadFirmware(false);
    params.SetDownloadFailsafeConfig(!minidriver);
    params.SetFailsafeConfigPath(huge.c_str());
    HCIDownloadOperation_t operation(params);
    std::string message;
    EXPECT_EQ(eSTAT_errno_EFBIG, operation.Load(message));
    EXPECT_EQ(std::string(minidriver ? "Reading the minidriver file failed." : "Reading the config file failed.") +
                  "  Error: File too large (E0000026) An HCD file is read up to 64 MiB (67108864 bytes); this one "
                  "holds 1073741824 bytes.  File: " +
                  huge,
              message);
  }
  // The round for the configuration still needs the file, so it goes only after the loop.
  std::remove(huge.c_str());
}

}  // namespace
