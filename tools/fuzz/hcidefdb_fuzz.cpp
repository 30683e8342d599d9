// libFuzzer target for the definition-file reader: the lexer and the grammar
// with its callbacks and checks over arbitrary bytes, taken as the content of
// a definition file (scrambled or plain), and the lexer alone over the same
// bytes. A file may be refused, never crash, leak or trip an assertion other
// than the one the database raises for a duplicate opcode or event code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"

namespace {

void AbortOnUnexpectedAssertion(const char* expression, const char* file, int line) {
  if (strcmp(expression, "!existing") == 0) return;
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun(AbortOnUnexpectedAssertion);
  // The assertion log and the debug log go to a scratch folder, not the build
  // tree; without one the run goes on.
  const std::string scratch = fuzz::MakeScratchFolder("hcidefdb");
  if (!scratch.empty()) fuzz::UseScratchFolder(scratch);
}

int32 g_tokens = 0;
void CountToken(void*, int32 token, const HCIDefTokenValue_t& value, uint32) {
  ++g_tokens;
  if (token == eHCIDEF_TOKEN_QUOTED_STRING && (value.text == nullptr || strlen(value.text) > 511)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size > 1 << 20) return 0;
  // The size's lowest bit picks the name, and with it the "HCIDef.txt" rule.
  const char* name = (size & 1) ? "HCIDef.txt" : "Fuzz.txt";

  {
    HCIDefDB_t database(name);
    HCIDefDBParser_t parser;
    const status_t status = parser.ParseMemory(&database, name, data, (uint32)size);
    if (success(status)) {
      for (int32 i = 0; i < database.CountCommands(); i++) {
        const HCICommandInfo_t* command = database.CommandAt(i);
        if (database.FindCommand(command->Opcode()) == nullptr) abort();
        if (strcmp(name, "HCIDef.txt") == 0 && command->CountCCParams() == 0) abort();
      }
      for (int32 i = 0; i < database.CountEvents(); i++)
        if (database.FindEvent(database.EventAt(i)->Code()) == nullptr) abort();
    } else if (HCIDefDBParser_t::LastError().empty() && status == eSTAT_parse_error) {
      // A failed parse was reported (or failed a guaranteed state, which aborts above).
      abort();
    }
  }
  {
    HCIDefDBParser_t lexer;
    g_tokens = 0;
    (void)lexer.LexMemory(name, data, (uint32)size, CountToken, nullptr);
  }
  return 0;
}
