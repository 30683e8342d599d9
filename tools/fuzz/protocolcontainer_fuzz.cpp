// libFuzzer target for client-protocol containers taken from a socket: any
// bytes as one frame's container bytes. They go through Set and the
// consistency check, then through every lookup and accessor, with names taken
// from the container itself. Any assertion is a failure here (outside bytes
// must never raise one); AddressSanitizer reports reads outside the items.
// Also checks the contracts that hold for every input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/tranprotocol.h"
#include "win32support/assertsupport.h"

namespace {

// Names looked up per input, to keep each run short.
constexpr int32 cMaxNames = 32;

void Check(bool condition) {
  if (!condition) abort();
}

void AbortOnAssert(const char*, const char*, int) { abort(); }

// Reads a text to its end, so that AddressSanitizer sees a missing NUL.
void Touch(const char* text) {
  if (text != nullptr) {
    volatile size_t length = std::strlen(text);
    (void)length;
  }
}

bool SameTextNoCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b)
    if ((*a | 0x20) != (*b | 0x20)) return false;
  return *a == *b;
}

void CheckProtocolText(const char* text) {
  TranProtocol_t value;
  if (!value.ParseText(text)) return;
  char written[TranProtocol_t::cTextBufferSize];
  value.WriteText(written);
  TranProtocol_t again(eBTTP_hci, 115200, false, true);
  Check(again.ParseText(written));
  Check(again.Protocol() == value.Protocol() && again.BaudRate() == value.BaudRate() &&
        again.FlowControl() == value.FlowControl() && again.Slip() == value.Slip());
}

void CheckBD_ADDRText(const char* text) {
  uint8 bytes[6];
  if (!BD_ADDRStringToBytes(text, bytes)) return;
  char back[13];
  BD_ADDRBytesToString(bytes, back);
  Check(SameTextNoCase(text, back));
}

// Every lookup of one name; in a container that fails the check, nothing is found.
void LookUp(const BTProtocolContainer_t& c, const char* name, bool verified, int32 at_most_index) {
  int32 index = c.FindParameterIndex(name);
  if (!verified) Check(index == -1);
  if (at_most_index >= 0) Check(index >= 0 && index <= at_most_index);

  const char* text = c.FindStringParameterValue(name);
  Touch(text);
  if (index == -1) Check(text == nullptr);

  uint32 value = 0;
  bool has_int = false, is_signed = false;
  const char* same_text = c.FindParameterValue(name, value, has_int, is_signed);
  Check(same_text == text);
  if (index == -1) Check(!has_int);

  uint32 int_value = 0;
  bool int_signed = false;
  status_t status = c.FindIntParameterValue(name, int_value, int_signed);
  if (index == -1) Check(status == eSTAT_missing_parameter);
  if (has_int) Check(status == 0 && int_value == value && int_signed == is_signed);
  if (index >= 0 && !has_int) Check(status == 0 || status == eSTAT_invalid_parameter);

  // An allocation of exactly the capacity, so a write past it is reported.
  std::unique_ptr<uint8[]> bytes(new uint8[8]);
  int32 total = -1;
  int32 copied = c.FindByteArrayParameterValue(name, bytes.get(), 8, total);
  if (text == nullptr) Check(copied == eSTAT_missing_parameter);
  if (copied >= 0) Check(copied <= 8 && total == copied && copied > 0);
  if (copied == eSTAT_value_out_of_bounds) Check(total > 8);
  int32 total_only = -1;
  int32 none = c.FindByteArrayParameterValue(name, nullptr, 0, total_only);
  Check(none < 0);
  if (copied >= 0 || copied == eSTAT_value_out_of_bounds) Check(none == eSTAT_value_out_of_bounds && total_only == total);

  // The array forms name "<name>[i]".
  for (int32 element : {0, 1, 300}) {
    uint32 v;
    bool s, h;
    c.FindParameterIndex(name, element);
    Touch(c.FindStringParameterValue(name, element));
    c.FindIntParameterValue(name, element, v, s);
    c.FindByteArrayParameterValue(name, element, bytes.get(), 8, total);
    Touch(c.FindParameterValue(name, element, v, h, s));
  }
}

void ExerciseRequest(const BTCommandContainer_t& request) {
  request.HasCommand();
  request.Command();
  request.HasToken();
  request.Token();
  Touch(request.Transport());
  request.EnableFlag();
  Touch(request.Text());
  int32 size = -1;
  const uint8* data = request.DataBytes(size);
  Check(size >= 0 && (size == 0 || data != nullptr));
  if (size > 0) {
    volatile uint8 last = data[size - 1];
    (void)last;
  }
  request.ConnectionHandle();
  Touch(request.Features());
  request.Timeout();
  request.BroadcastFlag();
  request.PacketBoundaryFlag();
  if (request.HasProtocol()) CheckProtocolText(request.Protocol());
  if (request.HasBD_ADDR()) CheckBD_ADDRText(request.BD_ADDR());
}

void ExerciseParameters(const BTCommandContainer_t& request) {
  bool verified = request.VerifyContent();
  int32 count = request.CountParams();
  Check(count == request.CountSTRING('pnam'));
  int32 names = count < cMaxNames ? count : cMaxNames;
  for (int32 i = 0; i < names; i++) {
    const char* name = request.ParamName(i);
    Check(name != nullptr);
    Touch(name);
    LookUp(request, name, verified, verified ? i : -1);
  }
  Check(request.ParamName(count) == nullptr);
  for (const char* name : {"", "BD_ADDR", "Connection_Handle", "timestamp", "transport"})
    LookUp(request, name, verified, -1);

  // Changes to a copy keep it a well-formed container, and consistent when it was.
  BTCommandContainer_t copy(request);
  if (names > 0) {
    const char* first = copy.ParamName(0);
    std::string name = first != nullptr ? first : "";
    bool had_int = false, s = false;
    uint32 v = 0;
    copy.FindParameterValue(name.c_str(), v, had_int, s);
    bool had_text = copy.FindStringParameterValue(name.c_str()) != nullptr;
    Check(copy.SetIntParameterValue(name.c_str(), 0x80000001u, true) == (verified && had_int));
    Check(copy.SetStringParameterValue(name.c_str(), "changed") == (verified && had_text));
  }
  const uint8 added[3] = {0x01, 0xA2, 0xFF};
  copy.AddByteArrayParameter("fuzz_bytes", added, 3);
  copy.AddStringAndIntParameter("fuzz_both", "-7", (uint32)-7, true);
  Check(copy.CountParams() == count + 2);
  Check(copy.VerifyContent() == (verified && copy.CountParams() <= BTProtocolContainer_t::cMaxParams));
  if (copy.VerifyContent()) {
    uint8 out[3];
    int32 total;
    int32 first_bytes = copy.FindParameterIndex("fuzz_bytes");
    Check(first_bytes >= 0);
    if (first_bytes == count) Check(copy.FindByteArrayParameterValue("fuzz_bytes", out, 3, total) == 3);
  }
  BTProtocolContainer_t again;
  Check(again.Set(copy.Data(), copy.DataSize()));
  Check(again.CountParams() == copy.CountParams());
  Check(again.VerifyContent() == copy.VerifyContent());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    g_ignore_assert_boxes = true;
    SetAssertObserver(AbortOnAssert);
    installed = true;
  }
  if (size > 1 << 20) return 0;

  // The raw bytes as the texts a script could send.
  {
    size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), data, length);
    text[length] = 0;
    CheckProtocolText(text.get());
    CheckBD_ADDRText(text.get());
  }

  BTCommandContainer_t request(cBCID_min_dynamic);
  request.SetCommand('open');
  if (!request.Set(data, (int32)size)) {
    // Refused bytes leave the container as it was.
    Check(request.DataSize() == 24 && request.Command() == (uint32)'open');
    BTEventContainer_t event;
    Check(!event.Set(data, (int32)size));
    return 0;
  }
  Check(request.DataSize() == (int32)size && (size == 0 || std::memcmp(request.Data(), data, size) == 0));
  ExerciseRequest(request);
  ExerciseParameters(request);

  BTEventContainer_t event;
  Check(event.Set(data, (int32)size));
  event.HasStatus();
  event.Status();
  event.Command();
  event.Token();
  Check(event.VerifyContent() == request.VerifyContent());

  if (size >= sizeof(TimeStamp_t)) {
    TimeStamp_t time;
    std::memcpy(&time, data, sizeof(time));
    Check(EventTimeStampText(time).size() < 64);
  }
  return 0;
}
