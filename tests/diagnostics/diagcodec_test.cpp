// The diagnostics encoder and decoder over the shipped definition files: what
// a request becomes on the wire, what a message decodes to, the tunnelled HCI
// packets and LMP PDUs with their directions, and running-counts records.
#include <gtest/gtest.h>

#include <cstring>

#include "diagtestsupport.h"

namespace {

using diagtest::Field_t;
using diagtest::Message;
using diagtest::RecordingDecoder_t;
using diagtest::RecordingEncoder_t;

// The presenter is set before the definitions are loaded, so a box raised while loading goes to
// the scripted one. Called without text, LoadDatabases takes the shipped definitions; tests that
// need their own commands pass text and do without this fixture.
class DiagCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxPresenter(&m_boxes);
    diagtest::LoadDatabases();
  }
  void TearDown() override { SetBoxPresenter(nullptr); }
  ScriptedBoxPresenter_t m_boxes;
};

// ---- Encoding ------------------------------------------------------------------

struct EncodeCase_t {
  // One row of the encoding table. The message is compared when the status is 0, and then no
  // report may have been made.
  const char* title;
  std::function<void(BTProtocolContainer_t&)> fill;
  status_t status;
  std::vector<uint8> message;
  // With a failing status, null means that there must be some report but its wording is not
  // checked, as in the "missing value" row.
  const char* error;  // the one report, or null for none
};

TEST_F(DiagCodec, RequestsBecomeMessagesOrClearErrors) {
  const std::vector<EncodeCase_t> cases = {
      {"by name", [](BTProtocolContainer_t& c) {
         // The opcode comes first, then the parameters in the order of the definition, low byte
         // first: 0x11223344 becomes 44 33 22 11. The value 0xA5 is padded to its four bytes.
         c.AddStringParameter("diag_command", "Write_Register");
         c.AddIntParameter("Address", 0x11223344, false);
         c.AddIntParameter("Value", 0xA5, false);
       }, 0, {0x04, 0x44, 0x33, 0x22, 0x11, 0xA5, 0, 0, 0}, nullptr},
      {"by opcode", [](BTProtocolContainer_t& c) {
         c.AddIntParameter("diag_command", 0x10, false);
         c.AddIntParameter("Enable", 1, false);
       }, 0, {0x10, 0x01}, nullptr},
      {"by opcode as text", [](BTProtocolContainer_t& c) { c.AddStringParameter("diag_command", "0xB9"); }, 0,
       {0xB9}, nullptr},
      {"the poll", [](BTProtocolContainer_t& c) {
         c.AddStringParameter("diag_command", "Poll_Link_Statistics");
         c.AddIntParameter("Poll_Key", 0x55, false);
         c.AddIntParameter("Reserved", 0, false);
       }, 0, {0x02, 0x55, 0x00}, nullptr},
      {"no command", [](BTProtocolContainer_t& c) { c.AddIntParameter("Enable", 1, false); },
       eSTAT_missing_parameter, {}, "Missing parameter \"diag_command\""},
      {"unknown name", [](BTProtocolContainer_t& c) { c.AddStringParameter("diag_command", "Self_Destruct"); },
       eSTAT_invalid_opcode, {}, "Invalid parameter \"diag_command\" string value \"Self_Destruct\""},
      {"unknown opcode", [](BTProtocolContainer_t& c) { c.AddIntParameter("diag_command", 0x77, false); },
       eSTAT_invalid_opcode, {}, "Invalid parameter \"diag_command\" value 0x77"},
      {"opcode wider than 16 bits", [](BTProtocolContainer_t& c) {
         // The low 16 bits are 0x10, a valid opcode in the row "by opcode". Cutting the number
         // down before the lookup would send that command instead of refusing this one.
         c.AddIntParameter("diag_command", 0x10010, false);
       }, eSTAT_invalid_opcode, {}, "Invalid parameter \"diag_command\" value 0x10010"},
      {"extra value", [](BTProtocolContainer_t& c) {
         // The known parameter is given too, so the one thing wrong is the value that the command
         // does not define.
         c.AddStringParameter("diag_command", "Enable_HCI_Trace");
         c.AddIntParameter("Enable", 1, false);
         c.AddIntParameter("Verbose", 1, false);
       }, eSTAT_extra_parameter, {}, "Extra parameter \"Verbose\""},
      {"missing value", [](BTProtocolContainer_t& c) { c.AddStringParameter("diag_command", "Read_Register"); },
       eSTAT_missing_parameter, {}, nullptr},
  };
  for (const EncodeCase_t& test : cases) {
    SCOPED_TRACE(test.title);
    BTProtocolContainer_t request;
    test.fill(request);
    RecordingEncoder_t encoder;
    uint8 message[c_diag_message_size];
    std::memset(message, 0xEE, sizeof message);
    // The length starts at -1, so that a successful call which forgets to set it does not pass for
    // an empty message.
    int32 length = -1;
    const status_t status = encoder.EncodeDiagCommand(request, message, &length);
    EXPECT_EQ(status, test.status);
    if (test.status == 0) {
      EXPECT_EQ(std::vector<uint8>(message, message + length), test.message);
      EXPECT_TRUE(encoder.errors.empty());
    } else if (test.error != nullptr) {
      ASSERT_EQ(encoder.errors.size(), 1u);
      EXPECT_EQ(encoder.errors[0], test.error);
    } else {
      EXPECT_FALSE(encoder.errors.empty());
    }
  }
}

// The opcode takes one byte of the message, which leaves 62 for parameters. Write_Block uses 2 +
// 60 = 62 and fits; Write_Too_Much needs 4 + 59 = 63, one too many.
TEST(DiagCodecLimits, ParametersOf62BytesMakeA63ByteMessageAndNoMore) {
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  diagtest::LoadDatabases(
      "SECTION \"Diag\" 0 {\n"
      "  COMMAND \"Write_Block\" 0x20 { PARAM \"Address\" uint16; PARAM \"Data\" uint8 [60]; }\n"
      "  COMMAND \"Write_Too_Much\" 0x21 { PARAM \"Address\" uint32; PARAM \"Data\" uint8 [59]; }\n"
      "}\n");
  std::string data;
  // Array parameters are given as hex bytes with blanks between them: 60 pairs and 59 blanks.
  for (int i = 0; i < 60; i++) data += (i ? " " : "") + std::string("AB");
  BTProtocolContainer_t request;
  request.AddStringParameter("diag_command", "Write_Block");
  request.AddIntParameter("Address", 0x1234, false);
  request.AddStringParameter("Data", data.c_str());
  RecordingEncoder_t encoder;
  // The eight extra bytes, filled with 0xEE, show a write past the end of the message.
  uint8 message[c_diag_message_size + 8];
  std::memset(message, 0xEE, sizeof message);
  int32 length = 0;
  ASSERT_EQ(encoder.EncodeDiagCommand(request, message, &length), 0) << testing::PrintToString(encoder.errors);
  EXPECT_EQ(length, 63);
  EXPECT_EQ(message[0], 0x20);
  EXPECT_EQ(message[1], 0x34);
  EXPECT_EQ(message[62], 0xAB);
  EXPECT_EQ(message[63], 0xEE) << "nothing is written past the message";

  BTProtocolContainer_t too_much;
  too_much.AddStringParameter("diag_command", "Write_Too_Much");
  too_much.AddIntParameter("Address", 1, false);
  // Cutting to 59 * 3 - 1 = 176 characters leaves 59 pairs and 58 blanks, without a blank at the
  // end. The data matches its parameter exactly, so the total length is what gets refused.
  too_much.AddStringParameter("Data", (data.substr(0, 59 * 3 - 1)).c_str());
  EXPECT_EQ(encoder.EncodeDiagCommand(too_much, message, &length), eSTAT_max_parameter_length);
  EXPECT_EQ(message[63], 0xEE);
  // The presenter is a local of this test and no fixture takes it back, so this has to happen
  // before it goes out of scope.
  SetBoxPresenter(nullptr);
}

// ---- Decoding ------------------------------------------------------------------

TEST_F(DiagCodec, EventsDecodeToNamedFieldsAfterTheirHeader) {
  RecordingDecoder_t decoder;
  // After the event code come two values of four bytes, low byte first: 00 10 20 00 is 0x00201000.
  const std::vector<uint8> message = Message({0x03, 0x00, 0x10, 0x20, 0x00, 0x78, 0x56, 0x34, 0x12});
  ASSERT_EQ(decoder.DecodeDiagEvent(message.data()), 0);
  ASSERT_GE(decoder.fields.size(), 4u);
  // The header is two fields: the kind of event, which is text without a number, and then the
  // event code with its name. The parameters follow.
  EXPECT_EQ(decoder.fields[0].name, "event");
  EXPECT_EQ(decoder.fields[0].text, "diag");
  EXPECT_FALSE(decoder.fields[0].has_value);
  EXPECT_EQ(decoder.fields[1].name, "diag_event");
  EXPECT_EQ(decoder.fields[1].value, 3u);
  EXPECT_EQ(decoder.fields[1].text, "Register Value");
  EXPECT_EQ(decoder.Find("Address")->value, 0x00201000u);
  EXPECT_EQ(decoder.Find("Value")->value, 0x12345678u);

  // Diagnostics values are unsigned, even of signed parameters.
  RecordingDecoder_t statistics;
  // After the event code and the two bytes 01 00 comes the RSSI, C4. As a signed byte that is -60;
  // it is widened with its sign and then handed on as unsigned, which gives 0xFFFFFFC4.
  const std::vector<uint8> link = Message({0x07, 0x01, 0x00, 0xC4, 0x80});
  ASSERT_EQ(statistics.DecodeDiagEvent(link.data()), 0);
  EXPECT_EQ(statistics.Find("RSSI")->value, 0xFFFFFFC4u);

  RecordingDecoder_t unknown;
  const std::vector<uint8> other = Message({0x66});
  EXPECT_EQ(unknown.DecodeDiagEvent(other.data()), eSTAT_unknown_event_code);
  // The code is looked up before the header is reported, so an unknown event leaves no
  // half-decoded fields.
  EXPECT_TRUE(unknown.fields.empty());
}

TEST_F(DiagCodec, AShortMessageIsReadAsIfZerosFollowed) {
  // A serial line carries the poll answer as three bytes only.
  const uint8 short_message[3] = {0x02, 0x55, 0x00};
  RecordingDecoder_t decoder;
  // The second argument is the number of bytes really there. The array ends after them, so the
  // missing rest has to be supplied as zeros and not read from behind it.
  ASSERT_EQ(decoder.DecodeDiagEvent(short_message, 3), 0);
  EXPECT_EQ(decoder.Find("diag_event")->text, "Poll Acknowledge");
  EXPECT_EQ(decoder.Find("Poll_Key")->value, 0x55u);
}

TEST_F(DiagCodec, CommandsDecodeAndRefuseBytesLeftOver) {
  const uint8 write[] = {0x04, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00};
  RecordingDecoder_t decoder;
  ASSERT_EQ(decoder.DecodeDiagCommand(write, sizeof write), 0);
  EXPECT_EQ(decoder.fields[0].name, "diag_command");
  EXPECT_EQ(decoder.fields[0].value, 4u);
  EXPECT_EQ(decoder.fields[0].text, "Write_Register");
  EXPECT_EQ(decoder.Find("Value")->value, 1u);

  // The command takes one parameter byte and a third byte follows. A command has an exact length,
  // so even a zero left over is refused, whereas the events above decode with unused bytes behind
  // their parameters.
  const uint8 longer[] = {0x10, 0x01, 0x00};
  RecordingDecoder_t extra;
  EXPECT_EQ(extra.DecodeDiagCommand(longer, sizeof longer), eSTAT_extra_parameter);
  const uint8 unknown[] = {0x77};
  RecordingDecoder_t none;
  EXPECT_EQ(none.DecodeDiagCommand(unknown, 1), eSTAT_invalid_opcode);
  EXPECT_TRUE(none.fields.empty());
}

TEST_F(DiagCodec, TunnelledHCIDecodesWithItsDirectionAndNames) {
  // HCI Trace: direction 0, Write_Scan_Enable (0x0C1A) with its one parameter.
  RecordingDecoder_t command;
  // Event 08, direction 00, then the HCI command as it is on the wire: opcode 1A 0C, low byte
  // first, a length of 1 and the parameter 03.
  const std::vector<uint8> sent = Message({0x08, 0x00, 0x1A, 0x0C, 0x01, 0x03});
  ASSERT_EQ(command.DecodeDiagEvent(sent.data()), 0);
  ASSERT_TRUE(command.Find("Direction"));
  EXPECT_EQ(command.Find("Direction")->value, 0u);
  EXPECT_EQ(command.Find("Direction")->text, "HCI command");
  EXPECT_EQ(command.Find("diag_hci_command")->value, 0x0C1Au);
  EXPECT_EQ(command.Find("diag_hci_command")->text, "Write_Scan_Enable");
  EXPECT_EQ(command.Find("Scan_Enable")->value, 3u);
  EXPECT_FALSE(command.Find("<<<TRUNCATED>>>"));

  // Direction 1: a Command Complete event of Reset.
  RecordingDecoder_t event;
  // Direction 01, event code 0E, a length of 4, one command packet allowed, opcode 0x0C03 and
  // status 0.
  const std::vector<uint8> received = Message({0x08, 0x01, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  ASSERT_EQ(event.DecodeDiagEvent(received.data()), 0);
  EXPECT_EQ(event.Find("Direction")->text, "HCI event");
  EXPECT_EQ(event.Find("diag_hci_event")->value, 0x0Eu);
  EXPECT_EQ(event.Find("diag_hci_event")->text, "Command Complete");
  EXPECT_TRUE(event.Find("Num_HCI_Command_Packets"));

  // Other directions and unknown opcodes give no fields beyond the header.
  for (const std::vector<uint8>& message :
       {Message({0x08, 0x02, 0x03, 0x0C, 0x00}), Message({0x08, 0x00, 0x99, 0xFC, 0x00})}) {
    RecordingDecoder_t nothing;
    ASSERT_EQ(nothing.DecodeDiagEvent(message.data()), 0);
    // The two fields are "event" and "diag_event". Not even the direction is reported when the
    // packet inside cannot be decoded, though the call as a whole still succeeds.
    EXPECT_EQ(nothing.fields.size(), 2u);
  }
}

TEST_F(DiagCodec, ATunnelledHCICommandCutShortEndsWithTheTruncatedField) {
  // Write_Local_Name (0x0C13) carries 248 bytes of name; the controller sent
  // what fits into one message.
  std::vector<uint8> message = Message({0x08, 0x00, 0x13, 0x0C, 0xF8});
  // Bytes 0 to 4 hold the event code, direction, opcode and length. The name fills the rest up to
  // the end of the message, far short of the 248 bytes (0xF8) that the length announces.
  for (int i = 5; i < c_diag_message_size; i++) message[i] = 'a';
  RecordingDecoder_t decoder;
  // A packet cut short by the message size is expected, so it counts as success and is marked by a
  // last field of its own.
  ASSERT_EQ(decoder.DecodeDiagEvent(message.data()), 0);
  EXPECT_EQ(decoder.Find("diag_hci_command")->text, "Write_Local_Name");
  ASSERT_FALSE(decoder.fields.empty());
  const Field_t& last = decoder.fields.back();
  EXPECT_EQ(last.name, "<<<TRUNCATED>>>");
  EXPECT_EQ(last.text, "The HCI command packet was legitimately truncated");
  EXPECT_FALSE(last.has_value);
}

TEST_F(DiagCodec, LMPMessagesDecodeByOpcodeOrEscapedOpcode) {
  // LMP Sent on handle 1: LMP_accepted (opcode 3, transaction id 1) of
  // opcode 0x0B.
  RecordingDecoder_t accepted;
  // The first PDU byte holds the opcode in its upper seven bits and the transaction id in bit 0:
  // (3 << 1) | 1 = 7. The two bytes before it are the handle.
  const std::vector<uint8> sent = Message({0x00, 0x01, 0x00, (3 << 1) | 1, 0x0B});
  ASSERT_EQ(accepted.DecodeDiagEvent(sent.data()), 0);
  EXPECT_EQ(accepted.Find("diag_event")->text, "LMP Sent");
  EXPECT_EQ(accepted.Find("Transaction_ID")->value, 1u);
  EXPECT_EQ(accepted.Find("Opcode")->value, 3u);
  EXPECT_EQ(accepted.Find("Opcode")->text, "LMP_accepted");
  const Field_t* accepted_opcode = accepted.Find("Opcode_Accepted");
  ASSERT_TRUE(accepted_opcode);
  EXPECT_EQ(accepted_opcode->text, "LMP_au_rand") << "LMP opcodes are named after their PDUs";
  // The mark covers the parameters inside the PDU. The PDU's own opcode and the handle before it
  // are decoded outside that state.
  EXPECT_TRUE(accepted_opcode->in_lmp);
  EXPECT_FALSE(accepted.Find("Opcode")->in_lmp);
  EXPECT_FALSE(accepted.Find("Connection_Handle")->in_lmp);

  // 0xFE 0x03: escape opcode 127, extended opcode 3.
  RecordingDecoder_t features;
  // FE is 127 << 1 with transaction id 0. The next byte is the extended opcode, and both are
  // reported as one number: (127 << 8) | 3 = 0x7F03.
  const std::vector<uint8> received = Message({0x01, 0x02, 0x00, 0xFE, 0x03, 0x01, 0x02});
  ASSERT_EQ(features.DecodeDiagEvent(received.data()), 0);
  EXPECT_EQ(features.Find("diag_event")->text, "LMP Received");
  EXPECT_EQ(features.Find("Opcode")->value, 0x7F03u);
  EXPECT_EQ(features.Find("Opcode")->text, "LMP_features_req_ext");
  EXPECT_EQ(features.Find("Transaction_ID")->value, 0u);
  EXPECT_EQ(features.Find("Features_Page")->value, 1u);
  EXPECT_FALSE(features.InLMPMessage()) << "the state ends with the message";

  // An unknown PDU gives no fields of its own.
  RecordingDecoder_t unknown;
  // Opcode 0x70 is shifted past the transaction bit and goes out as E0. The event still decodes
  // with status 0; the PDU is left out.
  const std::vector<uint8> odd = Message({0x00, 0x01, 0x00, 0x70 << 1});
  ASSERT_EQ(unknown.DecodeDiagEvent(odd.data()), 0);
  EXPECT_FALSE(unknown.Find("Opcode"));
}

TEST_F(DiagCodec, OnlyTheDiagnosticsDecoderNamesLMPOpcodes) {
  // A decoder built straight on the common base class, so it is no DiagDecoder_t. Naming the
  // accepted opcode 0x0B needs one, and the check for it is what the test expects to fail.
  class Plain_t : public HCIDefDecoderBase_t {
   public:
    void ParameterDecoded(const char*, uint32, int32, bool, const char*, const char*) override {}
    bool DecodingCommandComplete() override { return false; }
  } plain;
  std::vector<std::string> asserted;
  // The observer is a lambda without captures, so it reaches the local vector through this static
  // pointer. The observer is removed again before the results are checked.
  static std::vector<std::string>* s_asserted;
  s_asserted = &asserted;
  SetAssertObserver([](const char* expression, const char*, int) { s_asserted->push_back(expression); });
  // These are the parameters of event 0x00 without the event code: handle 1, then LMP_accepted of
  // opcode 0x0B.
  const uint8 bytes[] = {0x01, 0x00, 3 << 1, 0x0B};
  int32 remaining = sizeof bytes;
  plain.DecodeEventParams(g_diagdef_db.FindEvent(0x00), bytes, &remaining);
  SetAssertObserver(nullptr);
  ASSERT_FALSE(asserted.empty());
  EXPECT_EQ(asserted[0], "dynamic_cast<DiagDecoder_t*>(this) != NULL");
}

// ---- Running counts ------------------------------------------------------------

TEST(DiagRunningCountsRecord, EachCountedParameterTakesEightBigEndianBytes) {
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  // The counts follow the events that the command registers, in order, and within an event its
  // parameters. Those named RESERVED are skipped and take no bytes, which leaves First, Second and
  // Third.
  diagtest::LoadDatabases(
      "SECTION \"Diag\" 0 {\n"
      "  COMMAND \"Read_Counts\" 0xF4 { register_polled { EVENT \"A\", EVENT \"B\" } running_counts }\n"
      "}\n"
      "EVENT \"A\" 0xF4 { PARAM \"First\" uint16 note \"Packets\"; PARAM \"RESERVED_X\" uint32; }\n"
      "EVENT \"B\" 0xF5 { PARAM \"Second\" uint8; PARAM \"Third\" uint32; PARAM \"RESERVED_Y\" uint8; }\n");
  std::vector<uint8> record = {0xF4};
  // Shifting from 56 down to 0 puts the high byte first, the opposite of ordinary diagnostics
  // parameters. The declared width does not matter: First is a uint16, yet its count 0x10010 comes
  // through whole.
  for (uint64 value : {0x0000000000010010ull, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull})
    for (int shift = 56; shift >= 0; shift -= 8) record.push_back((uint8)(value >> shift));
  ASSERT_EQ(record.size(), 1u + 8 * 3);

  RecordingDecoder_t decoder;
  ASSERT_EQ(decoder.DecodeDiagRunningCounts(record.data(), (int32)record.size()), 0);
  // Only the command itself is an ordinary field; the counts arrive through a callback of their
  // own.
  EXPECT_EQ(decoder.fields.size(), 1u);
  EXPECT_EQ(decoder.fields[0].name, "diag_command");
  EXPECT_EQ(decoder.fields[0].text, "Read_Counts");
  const std::vector<std::pair<std::string, uint64>> expected = {
      {"First", 0x10010ull}, {"Second", 0x0102030405060708ull}, {"Third", 0xFFFFFFFFFFFFFFFFull}};
  EXPECT_EQ(decoder.counts, expected);
  EXPECT_EQ(decoder.count_notes[0], "Packets");

  // With 24 bytes, the opcode and two counts leave seven bytes for the third. The length is
  // checked as the record is read, so the first two counts have already been reported.
  RecordingDecoder_t short_record;
  EXPECT_EQ(short_record.DecodeDiagRunningCounts(record.data(), (int32)record.size() - 1), eSTAT_data_length_mismatch);
  EXPECT_EQ(short_record.counts.size(), 2u) << "the failure comes before the third count";

  RecordingDecoder_t empty;
  // An empty record is no error and reports nothing. The same decoder can therefore be used for
  // the unknown opcode below.
  EXPECT_EQ(empty.DecodeDiagRunningCounts(record.data(), 0), 0);
  EXPECT_TRUE(empty.fields.empty());
  const uint8 unknown[] = {0x33};
  EXPECT_EQ(empty.DecodeDiagRunningCounts(unknown, 1), eSTAT_invalid_opcode);
  SetBoxPresenter(nullptr);
}

TEST_F(DiagCodec, TunnelledPacketsAreNoRunningCounts) {
  // Enable_LMP_Trace registers events whose LMP PDU is a nameless parameter:
  // only the connection handles count.
  std::vector<uint8> record = {0x10};
  // Two counts of eight bytes, high byte first, so index 7 and index 15 are their lowest bytes and
  // the values are 5 and 6. Both have the same name, one from each registered event.
  for (int i = 0; i < 16; i++) record.push_back((uint8)(i == 7 ? 5 : i == 15 ? 6 : 0));
  RecordingDecoder_t decoder;
  ASSERT_EQ(decoder.DecodeDiagRunningCounts(record.data(), (int32)record.size()), 0);
  const std::vector<std::pair<std::string, uint64>> expected = {{"Connection_Handle", 5}, {"Connection_Handle", 6}};
  EXPECT_EQ(decoder.counts, expected);
}

TEST_F(DiagCodec, ADecoderWithoutRunningCountsSaysSo) {
  // Overrides the field callback and leaves the one for counts to the base class, which asserts
  // when it is reached.
  class NoCounts_t : public DiagDecoder_t {
   public:
    void DiagFieldDecoded(const char*, uint32, bool, const char*, const char*) override {}
  } decoder;
  static int s_asserts;
  // A static keeps its value when the test is repeated in the same process, so it is set back
  // before the observer is installed.
  s_asserts = 0;
  static std::string s_text;
  SetAssertObserver([](const char* expression, const char*, int) {
    s_asserts++;
    s_text = expression;
  });
  // The opcode is followed by eight counts of zero. The assertion is raised when a count is
  // delivered, so the record must hold at least one complete count.
  std::vector<uint8> record(1 + 8 * 8, 0);
  record[0] = 0xF4;
  decoder.DecodeDiagRunningCounts(record.data(), (int32)record.size());
  SetAssertObserver(nullptr);
  EXPECT_GT(s_asserts, 0);
  EXPECT_EQ(s_text, "Child class needs to implement this method if it calls DecodeDiagRunningCounts");
}

}  // namespace
