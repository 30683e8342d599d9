// libFuzzer target for the configuration-data parser: arbitrary bytes after a
// fixed DEFINITION line naming a small definition of the fuzzer's own, parsed
// for 8051 or ARM, ordinary or FW2 (the first byte chooses), then the
// configuration map is listed. A source may be refused, never crash, leak or
// trip an assertion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/configfileparser.h"
#include "download/configmap.h"
#include "download/hexrecord.h"
#include "fuzzsupport.h"
#include "win32support/bufferedfile.h"

namespace {

const char* const cDefinition =
    "SECTION \"Items\" 0\n{\n"
    "  COMMAND \"Data\" 0x0A { PARAM \"Address\" uint32; PARAM \"Data\" uint8 [240] omit_pad_bytes; }\n"
    "  COMMAND \"FW2 Data\" 0x103 { PARAM \"Address\" uint32; PARAM \"Data\" uint8 [240] omit_pad_bytes; }\n"
    "  COMMAND \"FW2_CRC_START\" 0x10E { PARAM \"CRC\" uint32; }\n"
    "  COMMAND \"FW2_CRC_END\" 0x10F { }\n"
    "  COMMAND \"Name\" 0x20 { PARAM \"Name\" utf8 [64] omit_pad_bytes; }\n"
    "  COMMAND \"Code Patch\" 0x21 { PARAM \"Patch in address\" uint16; CODE_SEGMENTS; }\n"
    "  COMMAND \"Code\" 0x22 { CODE_SEGMENTS; }\n"
    "  COMMAND \"Boot Code\" 0x23 { PARAM \"A\" uint16; CODE_SEGMENTS; }\n"
    "  COMMAND \"Call\" 0x24 { PARAM \"Target\" uint16; }\n"
    "  COMMAND \"Mode\" 0x26 { PARAM \"Flow\" uint8 enum { {0, \"None\"}, {1, \"RTS\"} };\n"
    "    PARAM \"F\" uint16 bitmap { {1, \"A\"}, {2, \"B\"}, {3, \"AB\"} }; PARAM \"I\" int8; }\n"
    "  COMMAND \"Serial\" 0x28 { PARAM \"Serial\" uint32 binary_message_only encode_value = ReleaseParameter(\"Serial\"); }\n"
    "  COMMAND \"SDP Database\" 0x29 { PARAM \"Database\" uint8 [400] omit_pad_bytes; }\n"
    "  COMMAND \"Offset\" 0x2A { PARAM \"O\" uint16 binary_message_only encode_value = SDPDatabaseAttrDataOffset(0x1101, 0x0100); }\n"
    "  COMMAND \"Blob\" 0x2B { PARAM \"Bytes\" uint8 [70000] omit_pad_bytes; }\n"
    "}\n";

std::string g_scratch;

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun();
  g_scratch = fuzz::StartScratchFolder("configfileparser");
  fuzz::WriteWholeFile(g_scratch + "/fuzz.hdf", cDefinition, strlen(cDefinition));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 1 || size > 1 << 18) return 0;
  const uint8_t mode = data[0];
  const bool arm = mode & 1;
  const std::string text = std::string(mode & 2 ? "# DO NOT EDIT MANUALLY FW2\n" : "") + "DEFINITION \"fuzz.hdf\"\n" +
                           std::string((const char*)data + 1, size - 1);
  const std::string path = g_scratch + "/in.cgs";
  fuzz::WriteWholeFile(path, text.data(), text.size());
  ConfigParseState_t state;
  state.source = TestConfigSourceFW2Text(text.data(), text.size());

  BufferedFile_t file;
  if (!success(file.Open(path.c_str(), eFM_read))) abort();
  FirmwareImage_t records;
  FirmwareImage_t direct;
  XDATAGapList_t gaps(8);
  std::string error;
  std::string notes;
  {
    ConfigFileParser_t parser(state);
    const status_t status = parser.ParseConfigFile(&file, &records.RecordsList(), arm ? &direct.RecordsList() : nullptr,
                                                   arm, &gaps, (uint8)(1 + (mode >> 2) % 255), 0, &error, &notes);
    if (success(status)) {
      // A parse that succeeds ends with the end record, in 32 KB banks below 1 MB.
      if (records.CountRecords() == 0) abort();
      for (int32 i = 0; i < records.CountRecords(); i++) {
        const HexRecord_t* r = records.Record(i);
        if (r->End() > 0x100003 || (r->Length() > 0 && (r->Addr() >> 15) != ((r->End() - 1) >> 15))) abort();
      }
    }
  }
  file.Close();
  (void)state.map.MapText();
  while (gaps.CountItems() > 0) delete gaps.RemoveLastItem();
  return 0;
}
