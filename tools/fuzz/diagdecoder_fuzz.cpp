// libFuzzer target for the diagnostics decoder: arbitrary bytes decoded as a
// diagnostics event, a diagnostics command or a running-counts record against
// the shipped definition files (HCIDef.txt and LMPDef.txt for the tunnelled
// packets). The input is copied into a buffer of exactly its size, so any read
// past the given length is caught; no input may crash, leak or raise an
// assertion.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/diagdecoder.h"
#include "fuzzsupport.h"
#include "hcidefdb/hcidefdb.h"

namespace {

class NullDecoder_t : public DiagDecoder_t {
 public:
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                        const char* extra) override {
    // Touch the texts so that a bad pointer or a missing terminator shows.
    if (name != nullptr) m_sum += strlen(name);
    if (text != nullptr) m_sum += strlen(text);
    if (extra != nullptr) m_sum += strlen(extra);
    m_sum += value + (InLMPMessage() ? 1 : 0);
  }
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override {
    m_sum += strlen(name) + (size_t)value + (extra != nullptr ? strlen(extra) : 0);
  }
  size_t m_sum = 0;
};

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun();
  const std::string scratch = fuzz::StartScratchFolder("diagdecoder");
  for (const char* name : {"HCIDef.txt", "LMPDef.txt", "DiagDef.txt"}) fuzz::CopyShippedDefinition(name, scratch);
  if (!success(g_hcidef_db.Load()) || !success(g_lmpdef_db.Load()) || !success(g_diagdef_db.Load())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0 || size > 1024) return 0;
  // The first byte picks what the rest is.
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> message(data + 1, data + size);
  message.shrink_to_fit();
  const int32 length = (int32)message.size();
  if (length == 0) return 0;
  NullDecoder_t decoder;
  switch (mode) {
    case 0:
      // Events are read as at most 63 bytes, shorter ones as if zeros followed.
      decoder.DecodeDiagEvent(message.data(), length < c_diag_message_size ? length : c_diag_message_size);
      break;
    case 1:
      decoder.DecodeDiagCommand(message.data(), length);
      break;
    default:
      decoder.DecodeDiagRunningCounts(message.data(), length);
      break;
  }
  return 0;
}
