// The frame format of a script connection: assembly across partial reads,
// requests answered one at a time in order with their own tokens, and what
// happens to frames that are empty, malformed or too long.
#include "servertestsupport.h"

#include "assertcollector.h"
#include "platform/diagnostics.h"

using namespace servertest;

namespace {

class FramingTest : public ServerFixture {};

std::string VersionText() {
  uint16 parts[4];
  PlatformFileVersion(parts);
  return FormatProductVersion(parts);
}

const char* TextOf(const BTEventContainer_t& reply) {
  return reply.CountSTRING(BTProtocolContainer_t::cItem_text) ? reply.GetSTRING(BTProtocolContainer_t::cItem_text, 0)
                                                              : nullptr;
}

}  // namespace

TEST_F(FramingTest, RequestSentOneByteAtATimeIsAnswered) {
  auto client = Connect();
  std::vector<uint8> frame = ScriptClient::Frame(Request('vers', 77));
  for (uint8 byte : frame) ASSERT_TRUE(client->SendRaw(&byte, 1));
  BTEventContainer_t reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ((uint32)'vers', reply.Command());
  EXPECT_EQ(77u, reply.Token());
  EXPECT_EQ(0, reply.Status());
  ASSERT_NE(nullptr, TextOf(reply));
  EXPECT_EQ(VersionText(), TextOf(reply));
}

TEST_F(FramingTest, RequestsInOneSendAreAnsweredInOrderWithTheirTokens) {
  auto client = Connect();
  // A 'wevt' that waits 50 ms, then a 'vers': the second may not start (or
  // answer) before the first.
  BTCommandContainer_t wait = Request('wevt', 1);
  wait.SetTransport("any");
  wait.SetTimeout(50);
  std::vector<uint8> bytes = ScriptClient::Frame(wait);
  for (uint32 token : {2u, 3u}) {
    std::vector<uint8> more = ScriptClient::Frame(Request('vers', token));
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(client->SendRaw(bytes.data(), bytes.size()));
  const uint32 expected_codes[] = {'wevt', 'vers', 'vers'};
  const status_t expected_status[] = {eSTAT_timeout_elapsed, 0, 0};
  for (uint32 i = 0; i < 3; i++) {
    BTEventContainer_t reply;
    ASSERT_TRUE(client->Receive(reply)) << "reply " << i;
    EXPECT_EQ(expected_codes[i], reply.Command()) << i;
    EXPECT_EQ(i + 1, reply.Token()) << i;
    EXPECT_EQ(expected_status[i], reply.Status()) << i;
  }
}

TEST_F(FramingTest, EmptyFrameIsAnInvalidCommandWithoutCode) {
  auto client = Connect();
  const uint8 empty[4] = {0, 0, 0, 0};
  ASSERT_TRUE(client->SendRaw(empty, 4));
  BTEventContainer_t reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(0, reply.HasCommand());
  EXPECT_EQ(0, reply.HasToken());
  EXPECT_EQ(eSTAT_invalid_command, reply.Status());
}

TEST_F(FramingTest, MalformedFrameIsAnsweredAsAnInvalidRequestAndTheConnectionStays) {
  auto client = Connect();
  // An item header that claims more data than the frame holds.
  const uint8 body[] = {'_', 'd', 'm', 'c', '2', '3', 'I', 'U', 1, 0, 0, 0, 0xFF, 0, 0, 0, 4, 0, 0, 0};
  std::vector<uint8> frame = ScriptClient::Frame(body, sizeof body);
  ASSERT_TRUE(client->SendRaw(frame.data(), frame.size()));
  ASSERT_TRUE(client->Send(Request('vers', 9)));
  // The malformed frame has its reply, as the empty request does, and the
  // request behind it is answered next.
  BTEventContainer_t refused;
  ASSERT_TRUE(client->Receive(refused));
  EXPECT_EQ(eSTAT_invalid_command, refused.Status());
  EXPECT_EQ(0, refused.HasCommand());
  EXPECT_EQ(0, refused.HasToken());
  BTEventContainer_t reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(9u, reply.Token());
  EXPECT_EQ((uint32)'vers', reply.Command());
  EXPECT_EQ(0, reply.Status());
}

namespace {
// Raw request bytes, item by item, for frames no container writer makes.
struct RawRequest {
  std::vector<uint8> bytes;
  RawRequest& u32(uint32 value) {
    for (int i = 0; i < 4; i++) bytes.push_back((uint8)(value >> (8 * i)));
    return *this;
  }
  RawRequest& item(uint32 name, uint32 type, uint32 count, uint32 data_size, uint32 element_size) {
    return u32(name).u32(type).u32(count).u32(data_size).u32(element_size);
  }
  RawRequest& code(uint32 command) { return item('cmd_', 'UI32', 1, 4, 4).u32(command); }
  RawRequest& token(uint32 value) { return item('tokn', 'UI32', 1, 4, 4).u32(value); }
};
}  // namespace

TEST_F(FramingTest, ItemOfNoElementsIsAbsentAndTheRequestIsAnswered) {
  testenv::AssertCollector asserts;  // a missing transport is a failed check
  struct Case {
    const char* what;
    RawRequest request;
    uint32 replied_code;  // 0: the reply names no code
    status_t status;
  } cases[] = {
      {"open, tran _STR x 0", RawRequest().code('open').token(31).item('tran', '_STR', 0, 0, 0), 'open',
       eSTAT_invalid_command},
      {"open, tran UI16 x 0", RawRequest().code('open').token(32).item('tran', 'UI16', 0, 0, 2), 'open',
       eSTAT_invalid_command},
      {"vers, tout _I32 x 0", RawRequest().code('vers').token(33).item('tout', '_I32', 0, 0, 4), 'vers', 0},
      {"cmd_ UI32 x 0", RawRequest().item('cmd_', 'UI32', 0, 0, 4).token(34), 0, eSTAT_invalid_command},
      {"pnam _STR x 0 before the code", RawRequest().item('pnam', '_STR', 0, 0, 0).code('vers').token(35), 'vers', 0},
  };
  auto client = Connect();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> frame = ScriptClient::Frame(c.request.bytes.data(), (uint32)c.request.bytes.size());
    ASSERT_TRUE(client->SendRaw(frame.data(), frame.size()));
    BTEventContainer_t reply;
    ASSERT_TRUE(client->Receive(reply)) << "no reply";
    EXPECT_EQ(c.status, reply.Status());
    if (c.replied_code != 0) {
      EXPECT_EQ(c.replied_code, reply.Command());
      EXPECT_EQ(1, reply.HasToken());
    } else {
      EXPECT_EQ(0, reply.HasCommand());
    }
  }
  // The connection still serves requests.
  EXPECT_EQ(0, Call(*client, Request('vers', 36)).Status());
}

TEST_F(FramingTest, FrameLongerThanTheLimitClosesTheConnection) {
  auto client = Connect();
  auto other = Connect();
  const uint32 too_long = BTRemoteClient_t::cMaxFrameLength + 1;
  const uint8 header[4] = {(uint8)too_long, (uint8)(too_long >> 8), (uint8)(too_long >> 16), (uint8)(too_long >> 24)};
  ASSERT_TRUE(client->SendRaw(header, 4));
  EXPECT_TRUE(client->WaitForClose());
  // Only that connection went.
  BTEventContainer_t reply = Call(*other, Request('vers', 4));
  EXPECT_EQ(0, reply.Status());
}

TEST_F(FramingTest, ReplyWithoutTokenInTheRequestHasNoTokenItem) {
  auto client = Connect();
  BTCommandContainer_t request(0);
  request.SetCommand('vers');
  BTEventContainer_t reply = Call(*client, request);
  // Without its token the request is malformed; the reply still names it.
  EXPECT_EQ(eSTAT_invalid_command, reply.Status());
  EXPECT_EQ(0, reply.HasToken());
  EXPECT_EQ((uint32)'vers', reply.Command());
}

TEST(ProductVersionTest, TrailingZeroPartsAreLeftOut) {
  struct Case {
    uint16 parts[4];
    const char* text;
  } cases[] = {
      {{2, 4, 0, 1}, "2.4.0.1"}, {{2, 4, 3, 0}, "2.4.3"}, {{2, 4, 0, 0}, "2.4"}, {{1, 0, 0, 1}, "1.0.0.1"},
      {{65535, 0, 7, 0}, "65535.0.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatProductVersion(c.parts));
}
