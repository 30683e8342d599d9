// The containers of the client protocol: the frame bytes (the script side
// builds the same bytes, so they are checked byte for byte), named parameters,
// the consistency check and lookups in containers that fail it, byte-array,
// device-address and time-stamp texts, and the request and event items.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "btprotocol/btprotocolcontainer.h"

namespace {

using testenv::AssertCollector;
// A vector, so that one EXPECT_EQ compares the length and the content together.
typedef std::vector<uint8> Bytes;


// Takes ints, so that values above 0x7F can be written as plain literals; the cast keeps the low
// eight bits.
Bytes Hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back((uint8)b);
  return out;
}

// Returns a copy, so a snapshot taken before a change can be compared with the container after it.
Bytes ContainerBytes(const DataContainer_t& container) {
  return Bytes(container.Data(), container.Data() + container.DataSize());
}

// A frame: the u32 little-endian length and the container bytes.
Bytes Frame(const DataContainer_t& container) {
  // The length counts the container bytes without its own four. The shifts put the low byte first
  // whatever the byte order of the host: 48 becomes 30 00 00 00.
  uint32 n = (uint32)container.DataSize();
  Bytes out = Hex({(int)(n & 0xFF), (int)((n >> 8) & 0xFF), (int)((n >> 16) & 0xFF), (int)(n >> 24)});
  Bytes body = ContainerBytes(container);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- Frames -------------------------------------------------------------------

TEST(ProtocolFrame, VersionRequestIsExactly52Bytes) {
  BTCommandContainer_t request;
  request.SetCommand('vers');
  request.SetToken(7);
  // An item with one 32-bit value takes 24 bytes: five header words of 4 bytes, then the value.
  // Two items make 48 = 0x30, and the length word in front makes 52. Codes such as 'vers' are
  // integers with the first letter in the high byte, so little-endian storage shows them reversed.
  Bytes expected = Hex({0x30, 0x00, 0x00, 0x00,                                  // N = 48
                        0x5F, 0x64, 0x6D, 0x63, 0x32, 0x33, 0x49, 0x55,          // 'cmd_' 'UI32'
                        0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,          // 1 element, 4 bytes
                        0x04, 0x00, 0x00, 0x00, 0x73, 0x72, 0x65, 0x76,          // size 4, 'vers'
                        0x6E, 0x6B, 0x6F, 0x74, 0x32, 0x33, 0x49, 0x55,          // 'tokn' 'UI32'
                        0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                        0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00});        // 7
  EXPECT_EQ(expected, Frame(request));

  BTCommandContainer_t received;
  // Set takes the container bytes without the frame's length word, hence the offset of 4 and the
  // size 52 - 4 = 48.
  ASSERT_TRUE(received.Set(expected.data() + 4, (int32)expected.size() - 4));
  EXPECT_EQ(1, received.HasCommand());
  EXPECT_EQ((uint32)'vers', received.Command());
  EXPECT_EQ(1, received.HasToken());
  EXPECT_EQ(7u, received.Token());
  // A request without named parameters is consistent too: the check has to pass with a count of 0.
  EXPECT_EQ(0, received.CountParams());
  EXPECT_TRUE(received.VerifyContent());
}

TEST(ProtocolFrame, PlainReplyIs76Bytes) {
  BTEventContainer_t reply;
  reply.SetCommand('open');
  reply.SetToken(7);
  reply.SetStatus(0);
  // Three items of 24 bytes make 72 = 0x48, and the length word makes 76. The items lie in the
  // order of the setter calls: code, token, status.
  Bytes expected = Hex({0x48, 0x00, 0x00, 0x00,
                        0x52, 0x64, 0x6D, 0x63, 0x32, 0x33, 0x49, 0x55, 0x01, 0x00, 0x00, 0x00,
                        0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x6E, 0x65, 0x70, 0x6F,
                        0x6E, 0x6B, 0x6F, 0x74, 0x32, 0x33, 0x49, 0x55, 0x01, 0x00, 0x00, 0x00,
                        0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                        0x74, 0x61, 0x74, 0x73, 0x32, 0x33, 0x49, 0x5F, 0x01, 0x00, 0x00, 0x00,
                        0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(expected, Frame(reply));
}

TEST(ProtocolFrame, EmptyFrameIsARequestWithoutCode) {
  BTCommandContainer_t request;
  // The text is there to be lost: Set with no bytes has to succeed and drop the earlier content,
  // not leave it in place.
  request.SetText("old");
  ASSERT_TRUE(request.Set(nullptr, 0));
  EXPECT_EQ(0, request.DataSize());
  EXPECT_EQ(0, request.HasCommand());
  EXPECT_EQ(0, request.HasToken());
  EXPECT_FALSE(request.HasText());
}

TEST(ProtocolFrame, MalformedBytesAreRefusedAndTheContentStays) {
  BTCommandContainer_t good;
  good.SetCommand('vers');
  good.SetToken(7);
  good.SetText("abc");
  // The command item takes bytes 0 to 23, the token item 24 to 47, and the text item the rest. The
  // offsets patched below rest on this order, so a change to the setters above has to move them as
  // well.
  const Bytes body = ContainerBytes(good);

  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Twelve bytes end inside the first item's header, which is 20 bytes long.
  cases.push_back({"truncated header", Bytes(body.begin(), body.begin() + 12)});
  // One byte less cuts into the last item, whose header still claims the full size.
  cases.push_back({"data running past N", Bytes(body.begin(), body.end() - 1)});
  Bytes size_mismatch = body;
  size_mismatch[12] = 8;  // 'cmd_' claims 8 data bytes for one 4-byte element
  cases.push_back({"data size that does not match its elements", size_mismatch});
  // Offset 68 is 48 plus the 20 header bytes. The patch changes the low byte of the length word,
  // so the element claims 9 bytes although the item holds just \"abc\" and its ending.
  Bytes long_text = body;
  // The 'text' item starts at 48; its element length word at 68.
  long_text[68] = 9;
  cases.push_back({"variable element running past its item", long_text});
  Bytes zero_elements = body;
  // Offset 8 is the low byte of the element count, after the item's name and type; the count drops
  // from 1 to 0.
  zero_elements[8] = 0;
  cases.push_back({"item without elements", zero_elements});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BTCommandContainer_t request;
    // The container starts with content unlike the malformed bytes, so that even a partly taken
    // Set would show in the comparison below.
    request.SetCommand('open');
    request.AddStringParameter("Keep", "me");
    const Bytes before = ContainerBytes(request);
    EXPECT_FALSE(request.Set(c.bytes.data(), (int32)c.bytes.size()));
    EXPECT_EQ(before, ContainerBytes(request));
    // Besides the raw bytes, the parameter count and the lookup must survive the refusal, so a
    // failed Set may not reset what they depend on.
    EXPECT_EQ(1, request.CountParams());
    EXPECT_STREQ("me", request.FindStringParameterValue("Keep"));
  }
}

// ---- Named parameters -----------------------------------------------------------

TEST(NamedParameters, ParallelItemsHoldNamesFlagsAndValues) {
  // The five calls cover the possible combinations: text alone, unsigned integer alone, both with
  // a signed integer, signed integer alone, both with an unsigned one.
  BTProtocolContainer_t c;
  c.AddStringParameter("A", "x");
  c.AddIntParameter("B", 5, false);
  c.AddStringAndIntParameter("C", "y", 7, true);
  c.AddIntParameter("D", (uint32)-5, true);
  c.AddStringAndIntParameter("E", "z", 9, false);
  ASSERT_TRUE(c.VerifyContent());
  ASSERT_EQ(5, c.CountParams());

  // Bit 0x01 stands for a text, 0x02 for an integer and 0x04 for a signed integer. C has all
  // three, 1 + 2 + 4 = 7; D is 2 + 4 = 6; E is 1 + 2 = 3.
  const uint8 expected_flags[] = {0x01, 0x02, 0x07, 0x06, 0x03};
  ASSERT_EQ(5, c.CountUINT8('pvty'));
  for (int i = 0; i < 5; i++) EXPECT_EQ(expected_flags[i], c.GetUINT8('pvty', i)) << i;
  // Texts and integers are packed without gaps, so their indexes differ from the parameter's. E is
  // parameter 4, but its text is number 2, after those of A and C, and its integer is number 3,
  // after those of B, C and D.
  ASSERT_EQ(3, c.CountSTRING('pvst'));
  EXPECT_STREQ("x", c.GetSTRING('pvst', 0));
  EXPECT_STREQ("y", c.GetSTRING('pvst', 1));
  EXPECT_STREQ("z", c.GetSTRING('pvst', 2));
  ASSERT_EQ(4, c.CountUINT32('pvin'));
  EXPECT_EQ(5u, c.GetUINT32('pvin', 0));
  EXPECT_EQ(7u, c.GetUINT32('pvin', 1));
  // -5 is kept as its 32-bit pattern, 2^32 - 5 = 0xFFFFFFFB; the flag in 'pvty' is what tells it
  // from a large unsigned number.
  EXPECT_EQ(0xFFFFFFFBu, c.GetUINT32('pvin', 2));
  EXPECT_EQ(9u, c.GetUINT32('pvin', 3));
  for (int i = 0; i < 5; i++) EXPECT_EQ(std::string(1, (char)('A' + i)), c.ParamName(i));
  EXPECT_EQ(nullptr, c.ParamName(5));
  EXPECT_EQ(nullptr, c.ParamName(-1));

  // Lookups find each value through the running string and integer indexes.
  uint32 value = 0;
  // has_int starts as true, so the lookup of A passes only if the call really clears it.
  bool has_int = true, is_signed = false;
  EXPECT_STREQ("x", c.FindParameterValue("A", value, has_int, is_signed));
  EXPECT_FALSE(has_int);
  // A null text does not mean that the parameter is absent: B is found and has_int says so. For
  // the absent F below, the text is null and has_int is false.
  EXPECT_EQ(nullptr, c.FindParameterValue("B", value, has_int, is_signed));
  EXPECT_TRUE(has_int);
  EXPECT_EQ(5u, value);
  EXPECT_FALSE(is_signed);
  EXPECT_STREQ("y", c.FindParameterValue("C", value, has_int, is_signed));
  EXPECT_TRUE(has_int);
  EXPECT_EQ(7u, value);
  EXPECT_TRUE(is_signed);
  EXPECT_STREQ("z", c.FindStringParameterValue("E"));
  // D exists but holds an integer alone, so the string lookup gives null just as for a missing
  // name.
  EXPECT_EQ(nullptr, c.FindStringParameterValue("D"));
  EXPECT_EQ(3, c.FindParameterIndex("D"));
  EXPECT_EQ(-1, c.FindParameterIndex("F"));
  EXPECT_EQ(-1, c.FindParameterIndex("a"));  // case matters
  EXPECT_EQ(nullptr, c.FindParameterValue("F", value, has_int, is_signed));
  EXPECT_FALSE(has_int);
}

TEST(NamedParameters, FirstOfTwoEqualNamesWinsAndAddingNeverReplaces) {
  // Handle lies at 0 and 2, Name at 1 and 3. The second values are stored and counted, but a
  // lookup by name stops at the first match.
  BTProtocolContainer_t c;
  c.AddIntParameter("Handle", 1, false);
  c.AddStringParameter("Name", "first");
  c.AddIntParameter("Handle", 2, false);
  c.AddStringParameter("Name", "second");
  EXPECT_EQ(4, c.CountParams());
  EXPECT_EQ(0, c.FindParameterIndex("Handle"));
  EXPECT_EQ(1, c.FindParameterIndex("Name"));
  uint32 value;
  bool is_signed;
  ASSERT_EQ(0, c.FindIntParameterValue("Handle", value, is_signed));
  EXPECT_EQ(1u, value);
  EXPECT_STREQ("first", c.FindStringParameterValue("Name"));
}

TEST(NamedParameters, FindIntParameterValueStatusesAndTexts) {
  // Accepted numbers run from -2147483648 to 4294967295, decimal or with 0x, and a leading minus
  // sets the signed flag: \"-0x10\" is -16, stored as 0xFFFFFFF0. One step beyond either end is
  // refused, as are blanks, a plus sign, trailing letters and a text without digits.
  struct Case {
    const char* text;
    status_t status;
    uint32 value;
    bool is_signed;
  } cases[] = {
      {"-5", 0, 0xFFFFFFFBu, true},
      {"0x10", 0, 16, false},
      {"16", 0, 16, false},
      {"4294967295", 0, 0xFFFFFFFFu, false},
      {"0xFFFFFFFF", 0, 0xFFFFFFFFu, false},
      {"-2147483648", 0, 0x80000000u, true},
      {"-0x10", 0, 0xFFFFFFF0u, true},
      {"12abc", eSTAT_invalid_parameter, 0, false},
      {"", eSTAT_invalid_parameter, 0, false},
      {"-", eSTAT_invalid_parameter, 0, false},
      {"4294967296", eSTAT_invalid_parameter, 0, false},
      {"-2147483649", eSTAT_invalid_parameter, 0, false},
      {" 5", eSTAT_invalid_parameter, 0, false},
      {"+5", eSTAT_invalid_parameter, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BTProtocolContainer_t container;
    container.AddStringParameter("Value", c.text);
    uint32 value = 0x12345678;
    // Starts as the opposite of the expected flag, so a call that succeeds without writing it
    // fails the test. After a refused text the outputs are not compared.
    bool is_signed = !c.is_signed;
    EXPECT_EQ(c.status, container.FindIntParameterValue("Value", value, is_signed));
    if (c.status == 0) {
      EXPECT_EQ(c.value, value);
      EXPECT_EQ(c.is_signed, is_signed);
    }
  }

  BTProtocolContainer_t container;
  uint32 value;
  bool is_signed;
  // An absent name has its own status, apart from a text that is present but is not a number.
  EXPECT_EQ(eSTAT_missing_parameter, container.FindIntParameterValue("Value", value, is_signed));
  // An integer value wins over the text of the same parameter.
  container.AddStringAndIntParameter("Both", "12abc", 3, false);
  EXPECT_EQ(0, container.FindIntParameterValue("Both", value, is_signed));
  EXPECT_EQ(3u, value);
}

TEST(NamedParameters, SignedTextReadsLikeTheSignedInteger) {
  // The text \"-5\" and the integer -5 must come out alike, as 0xFFFFFFFB with the signed flag, so
  // a reader need not know in which form the sender stored the value.
  BTProtocolContainer_t as_text, as_int;
  as_text.AddStringParameter("Power", "-5");
  as_int.AddIntParameter("Power", (uint32)(int32)-5, true);
  uint32 text_value, int_value;
  bool text_signed, int_signed;
  ASSERT_EQ(0, as_text.FindIntParameterValue("Power", text_value, text_signed));
  ASSERT_EQ(0, as_int.FindIntParameterValue("Power", int_value, int_signed));
  EXPECT_EQ(int_value, text_value);
  EXPECT_EQ(int_signed, text_signed);
  EXPECT_EQ(-5, (int32)text_value);
}

TEST(NamedParameters, SettersChangeOnlyValuesThatExist) {
  BTProtocolContainer_t c;
  c.AddStringParameter("Text", "a");
  c.AddIntParameter("Int", 1, false);
  c.AddStringAndIntParameter("Both", "b", 2, true);
  const int32 count = c.CountParams();

  // The setter also takes over the signedness: the flags of Int go from 0x02 to 0x06.
  EXPECT_TRUE(c.SetIntParameterValue("Int", (uint32)-3, true));
  uint32 value;
  bool is_signed;
  ASSERT_EQ(0, c.FindIntParameterValue("Int", value, is_signed));
  EXPECT_EQ((uint32)-3, value);
  EXPECT_TRUE(is_signed);
  EXPECT_EQ(0x06, c.GetUINT8('pvty', 1));
  // Here the flags go from 0x07 to 0x03; the text bit stays, because the parameter keeps its text.
  EXPECT_TRUE(c.SetIntParameterValue("Both", 4, false));  // clears the signed flag
  EXPECT_EQ(0x03, c.GetUINT8('pvty', 2));
  // One text grows and another becomes empty within the same 'pvst' item. The lookups further down
  // check that both are still found after the bytes have moved.
  EXPECT_TRUE(c.SetStringParameterValue("Both", "longer text"));
  EXPECT_TRUE(c.SetStringParameterValue("Text", ""));

  // A setter replaces a value of the kind the parameter already has. It neither adds the other
  // kind nor creates a parameter, so the count and the consistency hold.
  EXPECT_FALSE(c.SetIntParameterValue("Text", 9, false));    // no integer to replace
  EXPECT_FALSE(c.SetStringParameterValue("Int", "9"));       // no text to replace
  EXPECT_FALSE(c.SetIntParameterValue("Absent", 9, false));  // never adds
  EXPECT_FALSE(c.SetStringParameterValue("Absent", "9"));
  EXPECT_EQ(count, c.CountParams());
  EXPECT_TRUE(c.VerifyContent());
  // An emptied text is still a text: the lookup gives \"\" and not null.
  EXPECT_STREQ("", c.FindStringParameterValue("Text"));
  EXPECT_STREQ("longer text", c.FindStringParameterValue("Both"));
  ASSERT_EQ(0, c.FindIntParameterValue("Both", value, is_signed));
  EXPECT_EQ(4u, value);
  EXPECT_FALSE(is_signed);
}

TEST(NamedParameters, ArrayElementsAreNamedWithAnEightBitIndex) {
  BTProtocolContainer_t c;
  // The overloads with an index build the element name, here \"Handle[3]\", and store it like an
  // ordinary name. Lookups with an index build the same name and search for it.
  c.AddIntParameter("Handle", 3, 0x30, false);
  c.AddStringParameter("Name", 44, "forty-four");
  c.AddByteArrayParameter("Key", 0, Hex({1, 2}).data(), 2);
  c.AddStringAndIntParameter("Pair", 255, "t", 5, true);
  EXPECT_STREQ("Handle[3]", c.ParamName(0));
  EXPECT_STREQ("Name[44]", c.ParamName(1));
  EXPECT_STREQ("Key[0]", c.ParamName(2));
  EXPECT_STREQ("Pair[255]", c.ParamName(3));

  uint32 value;
  bool is_signed;
  ASSERT_EQ(0, c.FindIntParameterValue("Handle", 3, value, is_signed));
  EXPECT_EQ(0x30u, value);
  EXPECT_EQ(eSTAT_missing_parameter, c.FindIntParameterValue("Handle", 4, value, is_signed));
  EXPECT_STREQ("forty-four", c.FindStringParameterValue("Name", 300));  // 300 & 0xFF = 44
  // The index wraps in lookups as well: 511 & 0xFF = 255, which is the parameter added as
  // Pair[255].
  EXPECT_EQ(3, c.FindParameterIndex("Pair", 511));
  bool has_int;
  EXPECT_STREQ("t", c.FindParameterValue("Pair", 255, value, has_int, is_signed));
  EXPECT_TRUE(has_int && is_signed);
  uint8 bytes[2];
  int32 total;
  EXPECT_EQ(2, c.FindByteArrayParameterValue("Key", 0, bytes, 2, total));
  EXPECT_EQ(2, total);

  // A name whose element name does not fit 2048 bytes is neither added nor found.
  std::string long_name(2045, 'n');  // + "[0]" and the NUL = 2049
  c.AddIntParameter(long_name.c_str(), 0, 1, false);
  EXPECT_EQ(4, c.CountParams());
  EXPECT_EQ(-1, c.FindParameterIndex(long_name.c_str(), 0));
  std::string fitting(2044, 'n');  // exactly 2048 with the NUL
  c.AddIntParameter(fitting.c_str(), 0, 1, false);
  // The fitting name gets index 4, right after the first four, so the refused one has taken no
  // place.
  EXPECT_EQ(4, c.FindParameterIndex(fitting.c_str(), 0));
}

TEST(NamedParameters, ParametersAreRecountedFromReceivedBytes) {
  BTProtocolContainer_t sent;
  sent.AddStringParameter("A", "1");
  sent.AddIntParameter("B", 2, false);
  sent.AddStringParameter("C", "3");
  BTProtocolContainer_t received;
  // An older parameter is present before Set, to show that the count comes from the received names
  // and is not added to the old one.
  received.AddIntParameter("Old", 1, false);
  ASSERT_TRUE(received.Set(sent.Data(), sent.DataSize()));
  EXPECT_EQ(3, received.CountParams());
  EXPECT_TRUE(received.VerifyContent());
  EXPECT_EQ(-1, received.FindParameterIndex("Old"));
  EXPECT_STREQ("3", received.FindStringParameterValue("C"));

  received.Clear();
  EXPECT_EQ(0, received.CountParams());
  EXPECT_EQ(0, received.DataSize());
  EXPECT_TRUE(received.VerifyContent());
  // After Clear the numbering starts again at 0, with nothing left of the three received
  // parameters.
  received.AddIntParameter("New", 1, false);
  EXPECT_EQ(0, received.FindParameterIndex("New"));
}

TEST(NamedParameters, AtMost1024Parameters) {
  BTProtocolContainer_t c;
  // The element index has eight bits, so P[0] to P[255] occur four times over in the 1024
  // parameters. Equal names are allowed and do not disturb the check.
  for (int i = 0; i < 1024; i++) c.AddIntParameter("P", i, (uint32)i, false);
  EXPECT_TRUE(c.VerifyContent());
  c.AddIntParameter("Extra", 1, false);  // adding does not check the limit
  EXPECT_EQ(1025, c.CountParams());
  // The limit belongs to the check: 1025 parameters are stored and counted, but the container no
  // longer passes, and the last one, at index 1024, is not found.
  EXPECT_FALSE(c.VerifyContent());
  EXPECT_EQ(-1, c.FindParameterIndex("Extra"));
}

// ---- Consistency ---------------------------------------------------------------

// Str (text "s1"), Int (5), Both ("s2", signed 6); the items lie in the order
// 'pnam', 'pvty', 'pvst', 'pvin', so 'pvin' ends the buffer.
BTProtocolContainer_t ConsistentParameters() {
  // In the items this gives three names, the flags 0x01, 0x02 and 0x07, two texts and the integers
  // 5 and 6. The cases below upset one of these counts, a flag or an item's type.
  BTProtocolContainer_t c;
  c.AddStringParameter("Str", "s1");
  c.AddIntParameter("Int", 5, false);
  c.AddStringAndIntParameter("Both", "s2", 6, true);
  return c;
}

TEST(VerifyContent, InconsistentContainersHaveNoParameters) {
  struct Case {
    const char* what;
    // The function gets the container as its base class, whose calls edit single items and know
    // nothing of parameters. Index -1 appends when adding and takes out the whole item when
    // removing. Setting flag 1 to 0x03, for example, makes Int claim a text, so three texts are
    // called for and two exist.
    void (*mutate)(DataContainer_t& c);
  } cases[] = {
      {"flags missing for the last parameter", [](DataContainer_t& c) { c.RemoveItem('pvty', DataContainer_t::eDCT_UINT8, 2); }},
      {"one flag too many", [](DataContainer_t& c) { c.AddUINT8('pvty', 0x01, -1); }},
      {"a flag with no value kind", [](DataContainer_t& c) { c.SetUINT8('pvty', 0x00, 0); }},
      {"the signed flag alone", [](DataContainer_t& c) { c.SetUINT8('pvty', 0x04, 1); }},
      {"a text flag without its text", [](DataContainer_t& c) { c.SetUINT8('pvty', 0x03, 1); }},
      {"an integer flag without its integer", [](DataContainer_t& c) { c.SetUINT8('pvty', 0x03, 0); }},
      {"one text too many", [](DataContainer_t& c) { c.AddSTRING('pvst', "x", 0, -1); }},
      {"texts missing", [](DataContainer_t& c) { c.RemoveItem('pvst', DataContainer_t::eDCT_STRING, -1); }},
      {"integers missing", [](DataContainer_t& c) { c.RemoveItem('pvin', DataContainer_t::eDCT_UINT32, -1); }},
      {"flags of another type",
       [](DataContainer_t& c) {
         // The flag values stay the same, 1, 2 and 7, and just their type changes. An item is
         // identified by name and type together, so these do not count as flags.
         c.RemoveItem('pvty', DataContainer_t::eDCT_UINT8, -1);
         for (uint32 f : {1u, 2u, 7u}) c.AddUINT32('pvty', f, -1);
       }},
      {"integers of another type",
       [](DataContainer_t& c) {
         // The same again for the integers: 5 and 6 are present, but as signed items instead of
         // unsigned ones.
         c.RemoveItem('pvin', DataContainer_t::eDCT_UINT32, -1);
         c.AddINT32('pvin', 5, -1);
         c.AddINT32('pvin', 6, -1);
       }},
      {"a name without flags", [](DataContainer_t& c) { c.AddSTRING('pnam', "Extra", 0, -1); }},
      {"names missing", [](DataContainer_t& c) { c.RemoveItem('pnam', DataContainer_t::eDCT_STRING, -1); }},
  };
  AssertCollector asserts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigning to the base class keeps the items alone. The faulty bytes then reach a fresh
    // container through Set, the way received data does.
    DataContainer_t source = ConsistentParameters();
    c.mutate(source);
    BTProtocolContainer_t received;
    // Set has to accept them, because it looks at the form of the items. Whether names, flags and
    // values fit together is left to VerifyContent and the lookups.
    ASSERT_TRUE(received.Set(source.Data(), source.DataSize()));  // well-formed items
    EXPECT_FALSE(received.VerifyContent());
    // Extra is searched too, since one case adds that name without flags. The names that are
    // themselves intact must not be found either: one fault disables the lookups for the whole
    // container.
    for (const char* name : {"Str", "Int", "Both", "Extra"}) {
      SCOPED_TRACE(name);
      // The start values show what a failed lookup writes: value keeps its 77, while total goes to
      // 0 and has_int to false.
      uint32 value = 77;
      bool has_int = true, is_signed = true;
      uint8 bytes[4];
      int32 total = 5;
      EXPECT_EQ(-1, received.FindParameterIndex(name));
      EXPECT_EQ(nullptr, received.FindStringParameterValue(name));
      EXPECT_EQ(eSTAT_missing_parameter, received.FindIntParameterValue(name, value, is_signed));
      EXPECT_EQ(eSTAT_missing_parameter, received.FindByteArrayParameterValue(name, bytes, 4, total));
      EXPECT_EQ(0, total);
      EXPECT_EQ(nullptr, received.FindParameterValue(name, value, has_int, is_signed));
      EXPECT_FALSE(has_int);
      EXPECT_EQ(77u, value);
      EXPECT_FALSE(received.SetIntParameterValue(name, 1, false));
      EXPECT_FALSE(received.SetStringParameterValue(name, "1"));
    }
  }
  // Inconsistent content can arrive from outside, so it has to be turned down by return values,
  // without raising an assertion.
  EXPECT_EQ(0u, asserts.count());

  // The same way through Set without a fault has to pass; otherwise the failures above would prove
  // nothing about the faults.
  BTProtocolContainer_t control;
  BTProtocolContainer_t consistent = ConsistentParameters();
  ASSERT_TRUE(control.Set(consistent.Data(), consistent.DataSize()));
  EXPECT_TRUE(control.VerifyContent());
  EXPECT_STREQ("s2", control.FindStringParameterValue("Both"));
}

// Lookups of a built container skip the check only while nothing has changed
// its parameter items behind them: the same faults made through the item
// interface of the container itself still leave it without parameters.
TEST(VerifyContent, ChangesThroughTheItemInterfaceAreSeenByLookups) {
  struct Case {
    const char* what;
    void (*mutate)(DataContainer_t& c);
  } cases[] = {
      {"a flag with no value kind", [](DataContainer_t& c) { c.SetUINT8('pvty', 0x00, 0); }},
      {"a text flag without its text", [](DataContainer_t& c) { c.SetUINT8('pvty', 0x03, 1); }},
      {"one text too many", [](DataContainer_t& c) { c.AddSTRING('pvst', "x", 0, -1); }},
      {"integers missing", [](DataContainer_t& c) { c.RemoveItem('pvin', DataContainer_t::eDCT_UINT32, -1); }},
      {"a name without flags", [](DataContainer_t& c) { c.AddSTRING('pnam', "Extra", 0, -1); }},
      {"another content altogether", [](DataContainer_t& c) { c.Set(nullptr, 0); }},
  };
  AssertCollector asserts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BTProtocolContainer_t built = ConsistentParameters();
    // The check and a lookup succeed before the change, so that a result remembered from them
    // would be out of date afterwards. Without these two lines the test could miss a stale one.
    ASSERT_TRUE(built.VerifyContent());
    ASSERT_STREQ("s2", built.FindStringParameterValue("Both"));
    c.mutate(built);
    // This also holds for the case that empties the items through the base class's Set, whereas a
    // container emptied by its own Clear passes the check.
    EXPECT_FALSE(built.VerifyContent());
    EXPECT_EQ(-1, built.FindParameterIndex("Str"));
    EXPECT_EQ(nullptr, built.FindStringParameterValue("Both"));
    // Copying must not turn the faulty content into an accepted one.
    BTProtocolContainer_t copy(built);
    EXPECT_EQ(-1, copy.FindParameterIndex("Int"));
  }
  EXPECT_EQ(0u, asserts.count());
}

// Values and texts are read where they lie now, after changes that move the
// parameter items or rewrite them in place.
TEST(NamedParameters, LookupsFollowChangesOfTheContent) {
  BTCommandContainer_t request;
  request.SetTransport("com1");  // an item before the parameter items
  request.AddStringParameter("A", "one");
  request.AddIntParameter("B", 2, false);
  request.AddStringAndIntParameter("C", "three", 3, true);
  // The longer transport text pushes back the parameter items that follow it, and the token adds
  // another item. Positions remembered from before would now point to the wrong bytes.
  request.SetTransport("a much longer transport name");
  request.SetToken(7);
  uint32 value = 0;
  bool is_signed = false;
  EXPECT_STREQ("three", request.FindStringParameterValue("C"));
  ASSERT_EQ(eSTAT_ok, request.FindIntParameterValue("B", value, is_signed));
  EXPECT_EQ(2u, value);

  // In place through the item interface: the same size, another value.
  request.SetUINT32(BTProtocolContainer_t::cItem_param_ints, 20, 0);
  request.SetSTRING(BTProtocolContainer_t::cItem_param_names, "X", 0);
  ASSERT_EQ(eSTAT_ok, request.FindIntParameterValue("B", value, is_signed));
  EXPECT_EQ(20u, value);
  EXPECT_EQ(nullptr, request.FindStringParameterValue("A"));
  EXPECT_STREQ("one", request.FindStringParameterValue("X"));

  // A longer first text moves the ones after it.
  ASSERT_TRUE(request.SetStringParameterValue("X", "a longer first text"));
  EXPECT_STREQ("a longer first text", request.FindStringParameterValue("X"));
  EXPECT_STREQ("three", request.FindStringParameterValue("C"));
  // C is parameter 2 but owns integer 1. The new value has to land there and leave B's 20 alone,
  // which the copies below confirm.
  ASSERT_TRUE(request.SetIntParameterValue("C", 30, false));
  ASSERT_EQ(eSTAT_ok, request.FindIntParameterValue("C", value, is_signed));
  EXPECT_EQ(30u, value);
  EXPECT_FALSE(is_signed);

  // Copies and assignments read their own bytes, and received bytes are
  // checked again.
  BTCommandContainer_t copy(request);
  BTProtocolContainer_t assigned;
  // The target of the assignment has a parameter of its own, which must vanish together with its
  // place in the index.
  assigned.AddIntParameter("Old", 1, false);
  assigned = copy;
  // The source is emptied and given another B. A copy that still read the source's bytes would now
  // find 99, or nothing, instead of 20.
  request.Clear();
  request.AddIntParameter("B", 99, false);
  const BTProtocolContainer_t* copies[] = {&copy, &assigned};
  for (const BTProtocolContainer_t* c : copies) {
    EXPECT_STREQ("a longer first text", c->FindStringParameterValue("X"));
    EXPECT_STREQ("three", c->FindStringParameterValue("C"));
    EXPECT_EQ(-1, c->FindParameterIndex("Old"));
    ASSERT_EQ(eSTAT_ok, c->FindIntParameterValue("B", value, is_signed));
    EXPECT_EQ(20u, value);
  }
  BTProtocolContainer_t received;
  ASSERT_TRUE(received.Set(copy.Data(), copy.DataSize()));
  EXPECT_TRUE(received.VerifyContent());
  EXPECT_EQ(2, received.FindParameterIndex("C"));
  ASSERT_EQ(eSTAT_ok, request.FindIntParameterValue("B", value, is_signed));
  EXPECT_EQ(99u, value);
}

// A decoded event's fields gathered in a batch and added at once give the
// bytes and the lookups that adding them one by one gives, before and after
// the changes an event then goes through; so do batches that cannot be built
// at once (a container with content already, more parameters than indexed).
enum class Field_t {
  // The kinds decide which call a field goes to: eS adds a text, eI an integer and eB both.
  eS,
  eI,
  eB
};
// One parameter of a case. The text goes unused for an integer field, and value and is_signed go
// unused for a text field.
struct BatchField_t {
  Field_t kind;
  const char* name;
  const char* text;
  uint32 value;
  bool is_signed;
};
enum class Before_t {
  // What both containers hold before the fields are added: nothing, a command item, or a first
  // named parameter. The last two make the batch append to existing content.
  eNothing,
  eItem,
  eParameter
};
struct BatchCase_t {
  const char* name;
  Before_t before;
  // The order matters, since it becomes the order of the parameters and the bytes are compared.
  std::vector<BatchField_t> fields;
};

std::vector<BatchCase_t> BatchCases() {
  // The cases vary whether a text, an integer or both come first, because the bytes compared below
  // include the order of the items. Null and empty names and texts are there because a batch has
  // to treat them exactly as the single calls do.
  std::vector<BatchCase_t> cases = {
      {"texts first",
       Before_t::eNothing,
       {{Field_t::eS, "event", "Command_Complete", 0, false},
        {Field_t::eI, "Num_HCI_Command_Packets", nullptr, 1, false},
        {Field_t::eB, "Status", "Success", 0, false}}},
      {"integers first",
       Before_t::eNothing,
       {{Field_t::eI, "Handle", nullptr, 0x0EFF, false},
        {Field_t::eB, "Reason", "Remote User Terminated Connection", 0x13, false},
        {Field_t::eS, "Note", "", 0, false},
        {Field_t::eI, "RSSI", nullptr, 0xFFFFFFC4u, true}}},
      {"both in the first", Before_t::eNothing, {{Field_t::eB, "Status", "Success", 0, false}}},
      {"integers only",
       Before_t::eNothing,
       {{Field_t::eI, "A", nullptr, 1, false}, {Field_t::eI, "B", nullptr, 2, true}}},
      {"texts only, a null one",
       Before_t::eNothing,
       {{Field_t::eS, "A", nullptr, 0, false}, {Field_t::eS, "B", "two", 0, false}}},
      {"null and empty names, twice the same",
       Before_t::eNothing,
       {{Field_t::eI, nullptr, nullptr, 1, false},
        {Field_t::eS, "", "empty", 0, false},
        {Field_t::eI, "Same", nullptr, 3, false},
        {Field_t::eB, "Same", "second", 4, false}}},
      {"nothing", Before_t::eNothing, {}},
      {"after an item", Before_t::eItem, {{Field_t::eI, "A", nullptr, 1, false}, {Field_t::eS, "B", "two", 0, false}}},
      {"after a parameter",
       Before_t::eParameter,
       {{Field_t::eS, "B", "two", 0, false}, {Field_t::eI, "C", nullptr, 3, false}}},
  };
  // Five more than the limit, with two names in turn. Fields 0, 3, 6 and so on carry text and
  // integer, the others an integer alone, so the text and integer indexes drift apart.
  BatchCase_t many{"more than are indexed", Before_t::eNothing, {}};
  for (int i = 0; i < BTProtocolContainer_t::cMaxParams + 5; i++)
    many.fields.push_back({i % 3 == 0 ? Field_t::eB : Field_t::eI, i % 2 ? "Odd" : "Even", "t", (uint32)i, false});
  cases.push_back(many);
  return cases;
}

// Compares two containers with each other, not with fixed results, so names that neither holds are
// useful too: both have to miss them alike. The outputs start out equal, so whatever a miss leaves
// untouched compares equal as well.
void ExpectSameLookups(const BTProtocolContainer_t& a, const BTProtocolContainer_t& b,
                       const std::vector<const char*>& names) {
  EXPECT_EQ(a.CountParams(), b.CountParams());
  EXPECT_EQ(a.VerifyContent(), b.VerifyContent());
  for (const char* name : names) {
    int32 index_a = -2, index_b = -2;
    uint32 value_a = 0, value_b = 0;
    bool int_a = false, int_b = false, signed_a = false, signed_b = false;
    const char* text_a = a.FindParameter(name, index_a, value_a, int_a, signed_a);
    const char* text_b = b.FindParameter(name, index_b, value_b, int_b, signed_b);
    EXPECT_EQ(index_a, index_b) << name;
    EXPECT_EQ(text_a == nullptr, text_b == nullptr) << name;
    // The line above has already reported a text that one side lacks, so the contents are compared
    // where both have one.
    if (text_a != nullptr && text_b != nullptr) {
      EXPECT_STREQ(text_a, text_b) << name;
    }
    EXPECT_EQ(value_a, value_b) << name;
    EXPECT_EQ(int_a, int_b) << name;
    EXPECT_EQ(signed_a, signed_b) << name;
  }
}

TEST(NamedParameters, ABatchAddsWhatAddingOneByOneAdds) {
  BTProtocolContainer_t::ParameterBatch_t batch;  // one batch for all: cleared between
  for (const BatchCase_t& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    BTEventContainer_t one_by_one, at_once;
    // Both containers get the same start, so a difference later on can come just from the way the
    // fields were added.
    for (BTEventContainer_t* e : {&one_by_one, &at_once}) {
      if (c.before == Before_t::eItem) e->SetCommand('wevt');
      if (c.before == Before_t::eParameter) e->AddStringParameter("event", "first");
    }
    batch.Clear();
    // Missing is not added at all. After, transport and timestamp come in the second half, so the
    // first comparison expects them absent and the second finds them.
    std::vector<const char*> names = {"event", "Missing", "After", "transport", "timestamp"};
    for (const BatchField_t& f : c.fields) {
      // A field with a null name is looked up under the empty name.
      names.push_back(f.name != nullptr ? f.name : "");
      switch (f.kind) {
        case Field_t::eS:
          one_by_one.AddStringParameter(f.name, f.text);
          batch.AddString(f.name, f.text);
          break;
        case Field_t::eI:
          one_by_one.AddIntParameter(f.name, f.value, f.is_signed);
          batch.AddInt(f.name, f.value, f.is_signed);
          break;
        case Field_t::eB:
          one_by_one.AddStringAndIntParameter(f.name, f.text, f.value, f.is_signed);
          batch.AddStringAndInt(f.name, f.text, f.value, f.is_signed);
          break;
      }
    }
    // Fields with null or repeated names count as well, and the empty case gives 0.
    EXPECT_EQ((int32)c.fields.size(), batch.Count());
    at_once.AddParameters(batch);
    EXPECT_EQ(ContainerBytes(one_by_one), ContainerBytes(at_once));
    ExpectSameLookups(one_by_one, at_once, names);

    // What a queued event then goes through.
    for (BTEventContainer_t* e : {&one_by_one, &at_once}) {
      // These are named parameters, unlike the items that SetCommand, SetToken and SetStatus
      // write. The steps append to the batch's items, put other items behind them and then add one
      // more parameter, so positions kept from the batch have to stay right through growth and
      // moves.
      e->AddStringParameter("transport", "net127.0.0.1");
      e->AddStringParameter("timestamp", "12:00:00.000001");
      e->SetCommand('wevt');
      e->SetToken(7);
      e->SetStatus(eSTAT_ok);
      e->AddIntParameter("After", 5, false);
    }
    EXPECT_EQ(ContainerBytes(one_by_one), ContainerBytes(at_once));
    ExpectSameLookups(one_by_one, at_once, names);
  }
}

// ---- Byte arrays ------------------------------------------------------------------

TEST(ByteArrayText, WrittenAsUpperCasePairsSeparatedByBlanks) {
  BTProtocolContainer_t c;
  c.AddByteArrayParameter("Three", Hex({0x01, 0xA2, 0xFF}).data(), 3);
  // A null pointer with count 0 is allowed: the parameter exists and has an empty text.
  c.AddByteArrayParameter("None", nullptr, 0);
  c.AddByteArrayParameter("One", Hex({0x0B}).data(), 1);
  EXPECT_STREQ("01 A2 FF", c.FindStringParameterValue("Three"));
  EXPECT_STREQ("", c.FindStringParameterValue("None"));
  EXPECT_STREQ("0B", c.FindStringParameterValue("One"));
  // The array is stored as a plain text, so its flags are those of a string parameter; nothing
  // marks it as bytes.
  EXPECT_EQ(0x01, c.GetUINT8('pvty', 0));
}

TEST(ByteArrayText, LongArraysRoundTrip) {
  // The sizes lie at, just above and far above 1024, to show that the text is not cut at a fixed
  // length.
  for (int32 count : {1024, 1025, 4000}) {
    SCOPED_TRACE(count);
    Bytes data(count);
    // Because 7 is odd, 256 neighbouring bytes all differ, so a lost, doubled or swapped byte
    // shows.
    for (int32 i = 0; i < count; i++) data[i] = (uint8)(i * 7 + 3);
    BTProtocolContainer_t c;
    c.AddByteArrayParameter("Data", data.data(), count);
    // Two digits per byte and a blank between neighbours make 3n - 1 characters: 3071 for 1024
    // bytes.
    EXPECT_EQ((size_t)(3 * count - 1), std::strlen(c.FindStringParameterValue("Data")));
    Bytes back(count);
    int32 total = 0;
    EXPECT_EQ(count, c.FindByteArrayParameterValue("Data", back.data(), count, total));
    EXPECT_EQ(count, total);
    EXPECT_EQ(data, back);
  }
}

TEST(ByteArrayText, ReadingTable) {
  // A valid text has 3n - 1 characters: \"01 A2 FF\" has 8, so n = 3, while \"012\" has 3 and fits
  // no n. \"01-A2\" has a fitting length and fails on its separator. Small letters are read as
  // well. The empty text is refused, so an array of no bytes can be written but not read back.
  struct Case {
    const char* text;
    int32 result;  // bytes copied or a status
    Bytes bytes;
  } cases[] = {
      {"01 a2 FF", 3, Hex({0x01, 0xA2, 0xFF})},
      {"01 A2 FF", 3, Hex({0x01, 0xA2, 0xFF})},
      {"ab cd", 2, Hex({0xAB, 0xCD})},
      {"00", 1, Hex({0x00})},
      {"01 A2 FF ", eSTAT_invalid_parameter, {}},  // trailing blank: length 9
      {"01-A2", eSTAT_invalid_parameter, {}},
      {"01\tA2", eSTAT_invalid_parameter, {}},
      {"01 A2,FF", eSTAT_invalid_parameter, {}},
      {"", eSTAT_invalid_parameter, {}},
      {"0", eSTAT_invalid_parameter, {}},
      {"012", eSTAT_invalid_parameter, {}},
      {"01  A2", eSTAT_invalid_parameter, {}},
      {" 01 A2", eSTAT_invalid_parameter, {}},
      {"0G", eSTAT_invalid_parameter, {}},
      {"01 A 2", eSTAT_invalid_parameter, {}},
      {"01 A2FF", eSTAT_invalid_parameter, {}},
      {"-1", eSTAT_invalid_parameter, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BTProtocolContainer_t container;
    container.AddStringParameter("Bytes", c.text);
    uint8 out[8];
    std::memset(out, 0xEE, sizeof(out));
    int32 total = -1;
    EXPECT_EQ(c.result, container.FindByteArrayParameterValue("Bytes", out, (int32)sizeof(out), total));
    // One return value carries both outcomes: zero or more is the number of bytes copied, and a
    // status for a failure is negative.
    if (c.result >= 0) {
      EXPECT_EQ(c.result, total);
      EXPECT_EQ(c.bytes, Bytes(out, out + c.result));
    }
  }
}

TEST(ByteArrayText, MoreBytesThanTheCapacityFail) {
  BTProtocolContainer_t c;
  c.AddStringParameter("Bytes", "01 A2 FF");
  c.AddIntParameter("Number", 3, false);
  uint8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int32 total = 0;
  // With room for two of three bytes nothing is copied, not even the two that would fit; the
  // untouched 0xEE bytes show it.
  EXPECT_EQ(eSTAT_value_out_of_bounds, c.FindByteArrayParameterValue("Bytes", out, 2, total));
  EXPECT_EQ(3, total);  // the caller learns how much room it needs
  EXPECT_EQ(Hex({0xEE, 0xEE, 0xEE, 0xEE}), Bytes(out, out + 4));
  // A null buffer with capacity 0 works as a question for the size.
  EXPECT_EQ(eSTAT_value_out_of_bounds, c.FindByteArrayParameterValue("Bytes", nullptr, 0, total));
  EXPECT_EQ(3, total);
  // Exactly enough room succeeds, and the fourth byte keeps its 0xEE, so nothing is written past
  // the count.
  EXPECT_EQ(3, c.FindByteArrayParameterValue("Bytes", out, 3, total));
  EXPECT_EQ(Hex({0x01, 0xA2, 0xFF, 0xEE}), Bytes(out, out + 4));

  EXPECT_EQ(eSTAT_missing_parameter, c.FindByteArrayParameterValue("Absent", out, 4, total));
  EXPECT_EQ(eSTAT_missing_parameter, c.FindByteArrayParameterValue("Number", out, 4, total));  // no text
}

// ---- Device addresses and time stamps ----------------------------------------------

TEST(BD_ADDRText, TextToBytes) {
  // The text has twelve hex digits with the highest byte first, the array the lowest first: the
  // final \"31\" goes to bytes[0], the leading \"00\" to bytes[5]. Separators, blanks and other
  // lengths are refused.
  struct Case {
    const char* text;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"0012A4FF0B31", true, Hex({0x31, 0x0B, 0xFF, 0xA4, 0x12, 0x00})},
      {"0012a4ff0b31", true, Hex({0x31, 0x0B, 0xFF, 0xA4, 0x12, 0x00})},
      {"FFFFFFFFFFFF", true, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"0012A4FF0B3", false, {}},
      {"0012A4FF0B31 ", false, {}},
      {"0012A4FF0B310", false, {}},
      {"0012A4FF0B3G", false, {}},
      {"00:12:A4:FF:0B:31", false, {}},
      {" 012A4FF0B31", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8 bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(c.ok, BD_ADDRStringToBytes(c.text, bytes));
    // A refused text must leave the whole array as it was, even if the fault is in the last digit,
    // as in \"0012A4FF0B3G\".
    EXPECT_EQ(c.ok ? c.bytes : Bytes(6, 0xEE), Bytes(bytes, bytes + 6));
  }
  uint8 bytes[6];
  EXPECT_FALSE(BD_ADDRStringToBytes(nullptr, bytes));
}

TEST(BD_ADDRText, BytesToUpperCaseText) {
  const uint8 bytes[6] = {0x31, 0x0b, 0xff, 0xa4, 0x12, 0x00};
  // Twelve digits and the closing NUL need 13 characters; the fourteenth is a guard that must keep
  // its '#'.
  char text[14];
  std::memset(text, '#', sizeof(text));
  BD_ADDRBytesToString(bytes, text);
  EXPECT_STREQ("0012A4FF0B31", text);
  EXPECT_EQ('#', text[13]);
  uint8 back[6];
  ASSERT_TRUE(BD_ADDRStringToBytes(text, back));
  EXPECT_EQ(0, std::memcmp(bytes, back, 6));
}

TEST(EventTimeStamp, Text) {
  // Month, day and hour are written without a leading zero, minutes and seconds with two digits.
  // The last number is cut to thousandths, not rounded: 17250 gives .017 and 999999 gives .999.
  // The third number does not appear in the text.
  struct Case {
    TimeStamp_t time;
    const char* text;
  } cases[] = {
      {{2016, 3, 1, 7, 9, 5, 2, 17250}, "3/7/2016 9:05:02.017"},
      {{1999, 12, 5, 31, 0, 0, 0, 0}, "12/31/1999 0:00:00.000"},
      {{2024, 1, 0, 1, 23, 59, 59, 999999}, "1/1/2024 23:59:59.999"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, EventTimeStampText(c.time));
}

// ---- Requests and events --------------------------------------------------------

TEST(CommandContainer, ItemsOfARequest) {
  BTCommandContainer_t request(1000);
  request.SetCommand('sacl');
  request.SetToken(42);
  request.SetTransport("com3@115200");
  request.SetEnableFlag(true);
  request.SetText("hello");
  request.SetData(Hex({1, 2, 3}).data(), 3);
  request.SetConnectionHandle(0x0042);
  request.SetBD_ADDR("0012A4FF0B31");
  request.SetProtocol("Download@921600slip");
  request.SetFeatures("GracefulShutdown");
  request.SetTimeout(-1);
  request.SetBroadcastFlag(0x40);
  request.SetPacketBoundaryFlag(0x20);

  // The receiver gets a different client number than the sender. It still has 1001 after Set, so
  // the number belongs to the object and does not travel in the bytes.
  BTCommandContainer_t received(1001);
  ASSERT_TRUE(received.Set(request.Data(), request.DataSize()));
  EXPECT_EQ(1001u, received.ClientID());
  EXPECT_EQ((uint32)'sacl', received.Command());
  EXPECT_EQ(42u, received.Token());
  EXPECT_STREQ("com3@115200", received.Transport());
  EXPECT_TRUE(received.HasEnableFlag());
  EXPECT_TRUE(received.EnableFlag());
  EXPECT_STREQ("hello", received.Text());
  int32 size = 0;
  const uint8* data = received.DataBytes(size);
  ASSERT_EQ(3, size);
  EXPECT_EQ(Hex({1, 2, 3}), Bytes(data, data + size));
  EXPECT_EQ(0x0042, received.ConnectionHandle());
  EXPECT_STREQ("0012A4FF0B31", received.BD_ADDR());
  EXPECT_STREQ("Download@921600slip", received.Protocol());
  EXPECT_STREQ("GracefulShutdown", received.Features());
  EXPECT_TRUE(received.HasTimeout());
  // -1 has to come back negative, so the timeout travels as a signed value.
  EXPECT_EQ(-1, received.Timeout());
  EXPECT_EQ(0x40, received.BroadcastFlag());
  EXPECT_EQ(0x20, received.PacketBoundaryFlag());

  // A setter replaces element 0.
  received.SetToken(43);
  EXPECT_EQ(1, received.HasToken());
  EXPECT_EQ(43u, received.Token());
}

TEST(CommandContainer, AbsentItemsGiveDefaultsWithoutAssertions) {
  AssertCollector asserts;
  BTCommandContainer_t request;
  EXPECT_EQ(cBCID_local, request.ClientID());
  // Absent numbers read as 0 and absent texts as null. A 0 may also have been sent, so the Has
  // calls are what tells the two apart.
  EXPECT_EQ(0, request.HasCommand());
  EXPECT_EQ(0u, request.Command());
  EXPECT_EQ(0, request.HasToken());
  EXPECT_EQ(0u, request.Token());
  EXPECT_FALSE(request.HasTransport());
  EXPECT_EQ(nullptr, request.Transport());
  EXPECT_FALSE(request.HasEnableFlag());
  EXPECT_FALSE(request.EnableFlag());
  EXPECT_FALSE(request.HasText());
  EXPECT_EQ(nullptr, request.Text());
  EXPECT_FALSE(request.HasData());
  // Starts at 9 to show that a request without data sets the size to 0, besides returning null.
  int32 size = 9;
  EXPECT_EQ(nullptr, request.DataBytes(size));
  EXPECT_EQ(0, size);
  EXPECT_FALSE(request.HasConnectionHandle());
  EXPECT_EQ(0, request.ConnectionHandle());
  EXPECT_FALSE(request.HasBD_ADDR());
  EXPECT_FALSE(request.HasProtocol());
  EXPECT_FALSE(request.HasFeatures());
  EXPECT_FALSE(request.HasTimeout());
  EXPECT_EQ(0, request.Timeout());
  EXPECT_FALSE(request.HasBroadcastFlag());
  EXPECT_FALSE(request.HasPacketBoundaryFlag());

  // The same item name with another type is another item.
  request.SetINT32('tokn', 5, 0);
  EXPECT_EQ(0, request.HasToken());
  EXPECT_EQ(0u, request.Token());
  EXPECT_EQ(0u, asserts.count());
}

TEST(CommandContainer, CopiesKeepParametersAndClientButNotListLinks) {
  // The links are part of the containers themselves, so a container on the list is reached through
  // its own Next and Prev. This is why copying has to treat them apart from the content.
  LinkedList_t<BTCommandContainer_t> queue;
  BTCommandContainer_t first(1000), second(1001);
  first.SetCommand('open');
  first.AddIntParameter("Count", 2, false);
  queue.AddTail(&first);
  queue.AddTail(&second);
  ASSERT_EQ(&second, first.Next());

  // The source is linked to second at this point. The copy takes the content and the client number
  // but starts outside the list.
  BTCommandContainer_t copy(first);
  EXPECT_EQ(nullptr, copy.Next());
  EXPECT_EQ(nullptr, copy.Prev());
  EXPECT_EQ(1000u, copy.ClientID());
  EXPECT_EQ((uint32)'open', copy.Command());
  EXPECT_EQ(0, copy.FindParameterIndex("Count"));

  BTCommandContainer_t assigned(5);
  assigned = first;
  EXPECT_EQ(nullptr, assigned.Next());
  EXPECT_EQ(1000u, assigned.ClientID());
  // The reverse case: the target is on the list and the source is not. Content and client number
  // change from 1001 to 1000, yet the link back to first remains.
  second = copy;  // an element on a list stays where it is
  EXPECT_EQ(&first, second.Prev());
  EXPECT_EQ(1000u, second.ClientID());

  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Name", "x");
  // A request built from bare parameters takes its client number from the second argument and has
  // the parameters ready for lookup.
  BTCommandContainer_t from_parameters(parameters, 1002);
  EXPECT_EQ(1002u, from_parameters.ClientID());
  EXPECT_STREQ("x", from_parameters.FindStringParameterValue("Name"));
  EXPECT_EQ(1, from_parameters.CountParams());
  // The two containers were declared after the queue and so are destroyed before it. Taking them
  // off first keeps the list from pointing to elements that are gone.
  queue.RemoveHead();
  queue.RemoveHead();
}

TEST(EventContainer, StatusTokenAndCode) {
  AssertCollector asserts;
  BTEventContainer_t event;
  EXPECT_FALSE(event.HasStatus());
  // Without a status the value reads 0, the same as after SetStatus(0), so HasStatus has to be
  // asked first.
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ(0, event.HasCommand());
  event.SetStatus(eSTAT_invalid_command);
  event.SetStatus(eSTAT_invalid_transport);  // replaces
  event.SetCommand('wevt');
  event.SetToken(9);
  // The second SetStatus replaced the first value, so the item still has one element.
  EXPECT_EQ(1, event.CountINT32('stat'));
  EXPECT_EQ(eSTAT_invalid_transport, event.Status());
  // An event keeps its code under 'cmdR', while a request's item is named 'cmd_'; the same setter
  // name writes to different items in the two classes.
  EXPECT_EQ((uint32)'wevt', event.GetUINT32('cmdR', 0));
  EXPECT_EQ(9u, event.Token());

  BTEventContainer_t copy(event);
  EXPECT_EQ(nullptr, copy.Next());
  EXPECT_EQ(eSTAT_invalid_transport, copy.Status());
  EXPECT_EQ(0u, asserts.count());
}

}  // namespace
