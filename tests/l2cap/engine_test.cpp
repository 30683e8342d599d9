// The engine against a recording owner: what goes out for what comes in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "l2cap/l2capengine.h"

namespace {

// One packet as the engine handed it down, without the ACL header. The accessors read
// little-endian fields at fixed offsets and check no bounds: length at 0, CID at 2, then, on the
// signalling channel alone, code at 4, identifier at 5, command length at 6 and parameters from 8.
// For a data packet the accessors beyond CID read payload.
struct Sent_t {
  uint16 handle;
  std::vector<uint8> bytes;  // basic header and payload
  uint16 Length() const { return (uint16)(bytes[0] | (bytes[1] << 8)); }
  uint16 CID() const { return (uint16)(bytes[2] | (bytes[3] << 8)); }
  uint8 Code() const { return bytes[4]; }
  uint8 Identifier() const { return bytes[5]; }
  uint16 CommandLength() const { return (uint16)(bytes[6] | (bytes[7] << 8)); }
  // Parameter words are counted from 0 after the command header, so Word(2) is bytes 12 and 13.
  // The packet must hold at least 10 + 2 * index bytes, which is why tests assert the number of
  // packets and the code first.
  uint16 Word(int32 index) const { return (uint16)(bytes[8 + 2 * index] | (bytes[9 + 2 * index] << 8)); }
};

const uint8 cPeer[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const uint16 cHandle = 0x002A;

// Stands in for the layers below and above the engine. It owns the engine's state, records every
// packet and connection attempt instead of sending it, and keeps a clock that moves only when a
// test changes now_ms, so timeouts need no waiting.
class Owner_t : public L2CAPEngineOwner_t {
 public:
  L2CAPEngineState_t state{};
  std::vector<Sent_t> sent;
  std::vector<std::vector<uint8>> creates;
  // Channel index and the state it had when the engine reported the change.
  std::vector<std::pair<int32, uint8>> changes;
  std::vector<std::string> problems;
  // Control and interrupt channels land in the same list, in the order they opened, so it tells
  // which channel opened but not as which kind.
  std::vector<int32> opened;
  uint32 now_ms = 1000;
  uint16 source_handle = cHandle;
  uint8 source_bd_addr[6];
  // Duration of the last timer started. Stopping a timer does not reset it, so an unchanged value
  // means that no timer of another length was started since.
  uint32 last_timer_ms = 0;

  Owner_t() { memcpy(source_bd_addr, cPeer, 6); }
  L2CAPEngineState_t& EngineState() override { return state; }
  void L2CAP_LowerSendACL(const uint8* packet, int32 length, uint16 handle) override {
    sent.push_back({handle, std::vector<uint8>(packet, packet + length)});
  }
  // Only notes the address. The link does not come up by itself; a test decides when, by calling
  // LinkUp.
  void L2CAP_LowerCreateConnection(const uint8* bd_addr, uint16, uint8, uint8, uint16) override {
    creates.emplace_back(bd_addr, bd_addr + 6);
  }
  // Stores an absolute expiry on the fake clock: with now_ms at 1000 and a duration of 3000 ms the
  // channel expires around 4000.
  void L2CAP_StartTimer(bool extended, int32 channel) override {
    last_timer_ms = L2CAP_TimerDurationMs(extended);
    state.l2cap_channel_info.channels[channel].timerRunning = 1;
    state.l2cap_channel_info.channels[channel].timerExpiry = now_ms + last_timer_ms;
  }
  void L2CAP_StopTimer(int32 channel) override { state.l2cap_channel_info.channels[channel].timerRunning = 0; }
  // A stopped timer never counts as expired, whatever old expiry is still in the channel. When a
  // running one is due is left to the engine's own L2CAP_TimerIsDue.
  bool L2CAP_TimerExpired(int32 channel) override {
    const L2CAPChannel_t& c = state.l2cap_channel_info.channels[channel];
    return c.timerRunning && L2CAP_TimerIsDue(now_ms, c.timerExpiry);
  }
  // Reads the state back from the table rather than from an argument, so the engine has to store
  // the new state before it reports it.
  void L2CAP_ChannelStateChanged(int32 channel) override {
    changes.emplace_back(channel, state.l2cap_channel_info.channels[channel].channelState);
  }
  // Describes the link the current data belongs to. The defaults are the handle and address the
  // tests use throughout, so a channel opened to cPeer matches the link that LinkUp brings up.
  void L2CAP_TransportDataSource(uint16* handle, uint8* bd_addr) override {
    *handle = source_handle;
    memcpy(bd_addr, source_bd_addr, 6);
  }
  void L2CAP_LogProblem(const char* text) override { problems.emplace_back(text); }
  void HIDControlChannelOpened(int32 channel) override { opened.push_back(channel); }
  void HIDInterruptChannelOpened(int32 channel) override { opened.push_back(channel); }
};

class Engine : public ::testing::Test {
 protected:
  Owner_t owner;
  // The owner has to be in place before L2CAP_Init, because the engine works on the state found
  // through this pointer. Each test gets a new fixture and so a freshly zeroed state.
  void SetUp() override {
    gs_current_l2cap_state = &owner;
    L2CAP_Init();
  }
  // The owner is a member of the fixture and dies with it, so the global pointer must not outlast
  // the test.
  void TearDown() override { gs_current_l2cap_state = nullptr; }

  // Plays the lower layer's report of a new link, then runs the engine once so that channels
  // waiting for the link can go on.
  void LinkUp() {
    L2CAP_ACLLinkUp();
    L2CAP_Run();
  }
  // One complete L2CAP packet as one first fragment on cHandle.
  void Receive(uint16 cid, const std::vector<uint8>& payload, uint8 boundary = 2) {
    // Four bytes of ACL header, then four of L2CAP header. The handle takes 12 bits and the
    // boundary flag sits above it: 0x002A with boundary 2 gives 0x2A, 0x20. The two zeros are the
    // ACL length, filled in below.
    std::vector<uint8> acl = {(uint8)cHandle,
                              (uint8)((cHandle >> 8) | (boundary << 4)),
                              0,
                              0,
                              (uint8)payload.size(),
                              (uint8)(payload.size() >> 8),
                              (uint8)cid,
                              (uint8)(cid >> 8)};
    // The ACL length also covers the L2CAP header: 1016 payload bytes give 1020 here and 1016 in
    // the header.
    acl[2] = (uint8)(payload.size() + 4);
    acl[3] = (uint8)((payload.size() + 4) >> 8);
    acl.insert(acl.end(), payload.begin(), payload.end());
    // The link must be selected first, as L2CAP_Reassemble is not told which one the fragment
    // belongs to. The engine runs only once a packet is complete.
    L2CAP_SetCurrentLink(L2CAP_FindLinkByHandle(cHandle));
    if (L2CAP_Reassemble(acl.data(), (int32)acl.size())) L2CAP_Run();
  }
  // Wraps one command for the signalling channel. The length field is always the true size of the
  // data, so a test that needs a false length has to build its bytes through Receive.
  void Signal(uint8 code, uint8 identifier, const std::vector<uint8>& data) {
    std::vector<uint8> payload = {code, identifier, (uint8)data.size(), (uint8)(data.size() >> 8)};
    payload.insert(payload.end(), data.begin(), data.end());
    Receive(0x0001, payload);
  }
  const L2CAPChannel_t& Ch(int32 i) { return owner.state.l2cap_channel_info.channels[i]; }
  // A peer's connection request for psm; the channel index it made, or -1.
  int32 IncomingConnect(uint16 psm, uint16 source_cid = 0x0070) {
    // Clears the record, so that entry 0 is the answer to this request. Packets sent earlier are
    // lost to the caller.
    owner.sent.clear();
    Signal(2, 7, {(uint8)psm, (uint8)(psm >> 8), (uint8)source_cid, (uint8)(source_cid >> 8)});
    // Word 0 of a connection response is the CID the engine gave its own end. A refusal carries 0
    // there, which no channel has, so the lookup gives -1.
    return L2CAP_FindChannelByLocalCID(owner.sent.empty() ? 0 : owner.sent[0].Word(0));
  }
};

// Spells 16-bit words as little-endian bytes. An option header fits in one word: 0x0201 becomes 1,
// 2, that is type 1 with length 2.
std::vector<uint8> W(std::initializer_list<uint16> words) {
  std::vector<uint8> out;
  for (uint16 w : words) {
    out.push_back((uint8)w);
    out.push_back((uint8)(w >> 8));
  }
  return out;
}

// Follows one outgoing channel through all its states: link, connection, configuration in both
// directions, then data.
TEST_F(Engine, OutgoingChannelWaitsForItsLinkThenConnectsConfiguresAndOpens) {
  L2CAP_OpenChannel(L2CAP_SERVICE_HID_CONTROL, cPeer);
  ASSERT_EQ(owner.creates.size(), 1u);
  EXPECT_EQ(Ch(0).channelState, L2_WAIT_ACL_LINK);
  LinkUp();
  ASSERT_EQ(owner.sent.size(), 1u);
  const Sent_t& request = owner.sent[0];
  EXPECT_EQ(request.handle, cHandle);
  EXPECT_EQ(request.CID(), 0x0001);
  EXPECT_EQ(request.Code(), 2);
  EXPECT_EQ(request.Identifier(), 2) << "the first identifier after a reset";
  EXPECT_EQ(request.Word(0), 0x0011);
  EXPECT_EQ(request.Word(1), 0x0040) << "the first CID after a reset";
  EXPECT_EQ(Ch(0).channelState, L2_WAIT_CONNECT_RSP);
  EXPECT_EQ(owner.last_timer_ms, 3000u);

  owner.sent.clear();
  // The peer accepts: its own CID 0x0055 comes first, then ours, then result and status. From here
  // on everything sent to the peer for this channel must name 0x0055.
  Signal(3, 2, W({0x0055, 0x0040, 0, 0}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Code(), 4);
  EXPECT_EQ(owner.sent[0].Word(0), 0x0055);
  EXPECT_EQ(owner.sent[0].Word(1), 0);
  EXPECT_EQ(owner.sent[0].Word(2), 0x0201) << "MTU option type 1 length 2";
  EXPECT_EQ(owner.sent[0].Word(3), 1020);
  EXPECT_EQ(Ch(0).channelState, L2_CONFIG_BOTH);
  const uint8 own_config_id = owner.sent[0].Identifier();

  owner.sent.clear();
  // Accepts our configuration, which is only half of the handshake. The channel still waits for
  // the peer's own request before it opens.
  Signal(5, own_config_id, W({0x0040, 0, 0}));
  EXPECT_EQ(Ch(0).channelState, L2_WAIT_CONFIG_REQ);
  // The peer states the largest packet it takes, 672 bytes. That becomes the channel's mtu in
  // place of the default 1020.
  Signal(4, 9, W({0x0040, 0, 0x0201, 672}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Code(), 5);
  EXPECT_EQ(owner.sent[0].Identifier(), 9);
  EXPECT_EQ(owner.sent[0].Word(0), 0x0055);
  EXPECT_EQ(owner.sent[0].Word(2), 0) << "success";
  EXPECT_EQ(owner.sent[0].Word(4), 672) << "the accepted MTU is reflected";
  EXPECT_EQ(Ch(0).channelState, L2_CHANNEL_OPEN);
  EXPECT_EQ(Ch(0).mtu, 672);
  EXPECT_EQ(owner.opened, std::vector<int32>{0});
  EXPECT_FALSE(Ch(0).timerRunning);

  owner.sent.clear();
  const uint8 data[3] = {0xA1, 0x01, 0x02};
  // Data goes out under the peer's CID with no command header, so the length is just the three
  // bytes.
  ASSERT_EQ(L2CAP_SendData(data, 3, 0), eSTAT_ok);
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].CID(), 0x0055);
  EXPECT_EQ(owner.sent[0].Length(), 3);
}

// Only the two HID PSMs, 0x0011 and 0x0013, get a channel. Any other is answered with result 2 and
// a zero CID, and the request's source CID comes back in both cases.
TEST_F(Engine, IncomingConnectionsByPSM) {
  LinkUp();
  struct Case_t {
    uint16 psm;
    uint16 result;
    bool allocated;
  } cases[] = {{0x0011, 0, true}, {0x0013, 0, true}, {0xF20F, 2, false}, {0x0001, 2, false}, {0x1001, 2, false}};
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.psm);
    const int32 channel = IncomingConnect(c.psm);
    ASSERT_EQ(owner.sent.size(), 1u);
    const Sent_t& response = owner.sent[0];
    EXPECT_EQ(response.Code(), 3);
    EXPECT_EQ(response.Identifier(), 7);
    EXPECT_EQ(response.Word(1), 0x0070);
    EXPECT_EQ(response.Word(2), c.result);
    EXPECT_EQ(channel >= 0, c.allocated);
    if (c.allocated) {
      EXPECT_EQ(Ch(channel).channelState, L2_INCOMING_CONFIG);
    } else {
      EXPECT_EQ(response.Word(0), 0);
    }
  }
}

TEST_F(Engine, IncomingConnectionWithEveryChannelInUseGetsNoResources) {
  LinkUp();
  // Each request brings its own source CID, so the table fills with distinct peers' channels, and
  // the one request after that is the first to find no room.
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) ASSERT_GE(IncomingConnect(0x0011, (uint16)(0x100 + i)), 0);
  IncomingConnect(0x0011);
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Word(0), 0);
  EXPECT_EQ(owner.sent[0].Word(2), 4);
}

// The other direction: the engine holds back its own configuration request until the peer's has
// been accepted, and then sends response and request in that order.
TEST_F(Engine, IncomingChannelOpensAfterBothConfigurations) {
  LinkUp();
  const int32 channel = IncomingConnect(0x0013);
  ASSERT_GE(channel, 0);
  const uint16 local = Ch(channel).localCID;
  owner.sent.clear();
  Signal(4, 3, W({local, 0}));  // no options: the default MTU is reflected
  ASSERT_EQ(owner.sent.size(), 2u);
  EXPECT_EQ(owner.sent[0].Code(), 5);
  EXPECT_EQ(owner.sent[0].Word(3), 0x0201);
  EXPECT_EQ(owner.sent[0].Word(4), 1020);
  EXPECT_EQ(owner.sent[1].Code(), 4);
  EXPECT_EQ(Ch(channel).channelState, L2_WAIT_CONFIG_RSP);
  Signal(5, owner.sent[1].Identifier(), W({local, 0, 0}));
  EXPECT_EQ(Ch(channel).channelState, L2_CHANNEL_OPEN);
}

// Each case sends one configuration request on a new channel and compares the result, the options
// in the response and the mtu kept. No channel is closed, so the seven cases and the two QoS ones
// after them need nine free channels; further cases need more.
TEST_F(Engine, ConfigurationOptions) {
  LinkUp();
  struct Case_t {
    const char* what;
    std::vector<uint8> options;
    uint16 result;
    uint16 mtu_after;
    std::vector<uint8> reply;
  } cases[] = {
      {"MTU 47 is refused, the unchanged MTU is offered", {1, 2, 47, 0}, 1, 1020, {1, 2, 0xFC, 0x03}},
      {"MTU 48 is taken", {1, 2, 48, 0}, 0, 48, {1, 2, 48, 0}},
      {"MTU 2000 is taken as 1020", {1, 2, 0xD0, 0x07}, 0, 1020, {1, 2, 0xFC, 0x03}},
      {"the MTU option's length byte is honoured",
       {1, 3, 0x00, 0x01, 0xEE, 2, 2, 5, 0},
       0,
       256,
       {1, 2, 0x00, 0x01, 2, 2, 5, 0}},
      {"flush timeout is echoed", {2, 2, 0xFF, 0xFF}, 0, 1020, {2, 2, 0xFF, 0xFF}},
      {"an unknown option is named and skipped by its length",
       {0x09, 1, 0xAA, 1, 2, 100, 0},
       3,
       100,
       {0x09, 1, 0xAA, 1, 2, 100, 0}},
      {"a hinted option is unknown", {0x81, 2, 100, 0}, 3, 1020, {0x81, 2, 100, 0}},
  };
  // A full QoS option: type, length 22, flags, service type, then five 32-bit fields of all ones,
  // 24 bytes together. Byte 3 is the service type; 1 is accepted and 2 refused.
  std::vector<uint8> qos = {3, 22, 0, 1};
  qos.resize(24, 0xFF);
  std::vector<uint8> guaranteed = qos;
  guaranteed[3] = 2;
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const int32 channel = IncomingConnect(0x0011);
    ASSERT_GE(channel, 0);
    owner.sent.clear();
    std::vector<uint8> data = W({Ch(channel).localCID, 0});
    data.insert(data.end(), c.options.begin(), c.options.end());
    Signal(4, 5, data);
    ASSERT_FALSE(owner.sent.empty());
    const Sent_t& response = owner.sent[0];
    ASSERT_EQ(response.Code(), 5);
    EXPECT_EQ(response.Word(2), c.result);
    // Options start at byte 14, after 8 bytes of headers and the three words for CID, flags and
    // result.
    EXPECT_EQ(std::vector<uint8>(response.bytes.begin() + 14, response.bytes.end()), c.reply);
    EXPECT_EQ(Ch(channel).mtu, c.mtu_after);
    EXPECT_EQ(owner.sent.size(), c.result == 0 ? 2u : 1u) << "only an accepted configuration sends our own";
  }
  // Accepted or refused, the QoS option comes back unchanged; only the result word differs.
  for (const auto& [options, result] : {std::pair{qos, 0}, std::pair{guaranteed, 2}}) {
    const int32 channel = IncomingConnect(0x0011);
    owner.sent.clear();
    std::vector<uint8> data = W({Ch(channel).localCID, 0});
    data.insert(data.end(), options.begin(), options.end());
    Signal(4, 5, data);
    EXPECT_EQ(owner.sent[0].Word(2), result);
    EXPECT_EQ(std::vector<uint8>(owner.sent[0].bytes.begin() + 14, owner.sent[0].bytes.end()), options);
  }
}

// The outer lengths are right in all these commands; what is wrong lies inside, such as an option
// that claims two bytes where one is left. Each must bring exactly one Command Reject with the
// request's identifier and leave the channel's state alone.
TEST_F(Engine, MalformedCommandsAreRejectedAndTheLinkGoesOn) {
  LinkUp();
  const int32 channel = IncomingConnect(0x0011);
  const uint16 local = Ch(channel).localCID;
  struct Case_t {
    const char* what;
    uint8 code;
    std::vector<uint8> data;
  } cases[] = {
      {"MTU option without its value", 4, {(uint8)local, (uint8)(local >> 8), 0, 0, 1, 0}},
      {"option running past the command", 4, {(uint8)local, (uint8)(local >> 8), 0, 0, 1, 2, 0x40}},
      {"QoS option too short", 4, {(uint8)local, (uint8)(local >> 8), 0, 0, 3, 4, 0, 1, 0, 0}},
      {"connection request without its CID", 2, {0x11, 0x00}},
      {"configure request without flags", 4, {(uint8)local, (uint8)(local >> 8)}},
      {"disconnection request of one byte", 6, {0x40}},
      {"information request without a type", 10, {}},
      {"unknown command code", 0x0C, {1, 2}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    owner.sent.clear();
    Signal(c.code, 0x33, c.data);
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].Code(), 1);
    EXPECT_EQ(owner.sent[0].Identifier(), 0x33);
    EXPECT_EQ(owner.sent[0].Word(0), 0) << "command not understood";
    EXPECT_EQ(Ch(channel).channelState, L2_INCOMING_CONFIG);
  }
  // The channel still configures normally afterwards.
  owner.sent.clear();
  Signal(4, 3, W({local, 0}));
  EXPECT_EQ(owner.sent[0].Word(2), 0);
}

// Here the command's own length is false: it claims 16 bytes and one follows. Since the end of the
// command is unknown, the rest of the packet cannot be parsed. The second packet shows that the
// next one is handled normally.
TEST_F(Engine, CommandRunningPastItsPacketEndsTheProcessing) {
  LinkUp();
  // An echo request whose length claims more bytes than the packet holds,
  // followed by nothing: no answer, a log line.
  Receive(0x0001, {8, 1, 0x10, 0x00, 0xAA});
  EXPECT_TRUE(owner.sent.empty());
  EXPECT_EQ(owner.problems.size(), 1u);
  // Two commands in one packet are both answered.
  Receive(0x0001, {8, 4, 0, 0, 10, 5, 2, 0, 1, 0});
  ASSERT_EQ(owner.sent.size(), 2u);
  EXPECT_EQ(owner.sent[0].Code(), 9);
  EXPECT_EQ(owner.sent[0].Identifier(), 4);
  EXPECT_EQ(owner.sent[0].CommandLength(), 0);
  EXPECT_EQ(owner.sent[1].Code(), 11);
  EXPECT_EQ(owner.sent[1].CommandLength(), 4) << "InfoType 1: not supported, nothing more";
  EXPECT_EQ(owner.sent[1].Word(1), 1);
}

// Only the configuration request is rejected, with reason 2 and the CID pair: the unknown CID,
// then 0 for the end that is not known.
TEST_F(Engine, UnknownCIDs) {
  LinkUp();
  Signal(4, 8, W({0x0099, 0, 0x0201, 100}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Code(), 1);
  EXPECT_EQ(owner.sent[0].Word(0), 2);
  EXPECT_EQ(owner.sent[0].Word(1), 0x0099);
  EXPECT_EQ(owner.sent[0].Word(2), 0);
  owner.sent.clear();
  Signal(6, 9, W({0x0099, 0x0070}));
  Receive(0x0099, {1, 2, 3});
  EXPECT_TRUE(owner.sent.empty()) << "a disconnection request or data for an unknown CID gets no answer";
}

// Result 1 means pending: the channel keeps waiting, now on the 60 second timer. Results 3 and 4
// are refusals that free the channel, and the 3000 ms seen then is still the timer of the request.
TEST_F(Engine, ConnectionResponsesAndTimers) {
  LinkUp();
  struct Case_t {
    uint16 result;
    uint8 state_after;
    uint32 timer_ms;
  } cases[] = {{1, L2_WAIT_CONNECT_RSP, 60000}, {3, L2_NOT_ALLOCATED, 3000}, {4, L2_NOT_ALLOCATED, 3000}};
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.result);
    owner.sent.clear();
    // The link is already up, so the request goes out within this call and can be read without
    // running the engine. Word 1 of a connection request is our own CID.
    L2CAP_OpenChannel(L2CAP_SERVICE_HID_CONTROL, cPeer);
    const int32 channel = L2CAP_FindChannelByLocalCID(owner.sent[0].Word(1));
    ASSERT_GE(channel, 0);
    Signal(3, owner.sent[0].Identifier(), W({0x0080, Ch(channel).localCID, c.result, 0}));
    EXPECT_EQ(Ch(channel).channelState, c.state_after);
    EXPECT_EQ(owner.last_timer_ms, c.timer_ms);
    // After the pending case the channel is still allocated; closing it lets the next case start
    // from nothing.
    L2CAP_CloseChannel(channel);
  }
  // A request that is never answered closes its channel silently.
  owner.sent.clear();
  L2CAP_OpenChannel(L2CAP_SERVICE_HID_CONTROL, cPeer);
  const int32 channel = L2CAP_FindChannelByLocalCID(owner.sent[0].Word(1));
  // The timer was started at 1000 and expires at 4000. At 3998 the channel still waits; one more
  // millisecond, 3999, already counts as due.
  owner.now_ms += 2998;
  L2CAP_Run();
  EXPECT_EQ(Ch(channel).channelState, L2_WAIT_CONNECT_RSP);
  owner.now_ms += 1;  // expired from 1 ms before the moment on
  L2CAP_Run();
  EXPECT_EQ(Ch(channel).channelState, L2_NOT_ALLOCATED);
  // The one packet is the connection request itself; the timeout sends no disconnection request
  // after it.
  EXPECT_EQ(owner.sent.size(), 1u);
}

// The peer answers a second connection with CID 0x0090, which it already uses for the first
// channel. Two channels sharing a remote CID could not be told apart, so the response is rejected
// with reason 2 and both CIDs, and the new channel is freed.
TEST_F(Engine, DuplicateRemoteCIDIsRefused) {
  LinkUp();
  const int32 incoming = IncomingConnect(0x0011, 0x0090);
  ASSERT_GE(incoming, 0);
  owner.sent.clear();
  L2CAP_OpenChannel(L2CAP_SERVICE_HID_INTERRUPT, cPeer);
  const uint16 local = owner.sent[0].Word(1);
  const int32 channel = L2CAP_FindChannelByLocalCID(local);
  owner.sent.clear();
  Signal(3, 4, W({0x0090, local, 0, 0}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Code(), 1);
  EXPECT_EQ(owner.sent[0].Word(0), 2);
  EXPECT_EQ(owner.sent[0].Word(1), local);
  EXPECT_EQ(owner.sent[0].Word(2), 0x0090);
  EXPECT_EQ(Ch(channel).channelState, L2_NOT_ALLOCATED);
}

// Flag bit 0 says that more options follow. The request is answered, but the engine sends no
// request of its own and the state stays put until a request without the flag arrives.
TEST_F(Engine, ContinuationFlagNeverOpens) {
  LinkUp();
  const int32 channel = IncomingConnect(0x0011);
  owner.sent.clear();
  Signal(4, 3, W({Ch(channel).localCID, 1}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Word(1), 1) << "flags echoed";
  EXPECT_EQ(Ch(channel).channelState, L2_INCOMING_CONFIG);
}

// Both counters are set to their last value. The identifier after 0xFF is 1, since 0 is not valid
// in signalling, and the CID returns to 0x0040, the start of the range for dynamic channels.
TEST_F(Engine, IdentifiersSkipZeroAndCIDsWrapTo0x0040) {
  LinkUp();
  owner.state.signal_identifier = 0xFF;
  owner.state.next_local_cid = 0xFFFF;
  L2CAP_OpenChannel(L2CAP_SERVICE_HID_CONTROL, cPeer);
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Identifier(), 1);
  EXPECT_EQ(owner.sent[0].Word(1), 0x0040);
}

TEST_F(Engine, Reassembly) {
  LinkUp();
  const int32 channel = IncomingConnect(0x0011);
  const uint16 local = Ch(channel).localCID;
  owner.sent.clear();
  // Sends one raw ACL fragment and tells whether it completed a packet. The length is a single
  // byte here, so a fragment can hold at most 255 bytes; the long packet below goes in pieces of
  // 200 for that reason.
  auto fragment = [&](uint8 boundary, const std::vector<uint8>& bytes) {
    std::vector<uint8> acl = {(uint8)cHandle, (uint8)(boundary << 4), (uint8)bytes.size(), 0};
    acl.insert(acl.end(), bytes.begin(), bytes.end());
    L2CAP_SetCurrentLink(L2CAP_FindLinkByHandle(cHandle));
    const bool done = L2CAP_Reassemble(acl.data(), (int32)acl.size());
    if (done) L2CAP_Run();
    return done;
  };
  const uint8 echo[] = {8, 0x21, 2, 0, 0xAB, 0xCD};
  // An echo request in three fragments.
  EXPECT_FALSE(fragment(2, {6, 0, 1}));
  // The first cut falls inside the CID, so this fragment begins with the last byte of the L2CAP
  // header. Reassembly cannot rely on the first fragment holding the whole header.
  EXPECT_FALSE(fragment(1, {0, echo[0], echo[1], echo[2]}));
  EXPECT_TRUE(fragment(1, {echo[3], echo[4], echo[5]}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Identifier(), 0x21);
  // A lone continuation, and a PB 0 fragment that also ends a partial packet.
  owner.sent.clear();
  // These ten bytes would be a whole packet in a first fragment, but as a continuation with
  // nothing begun they are ignored.
  EXPECT_FALSE(fragment(1, {6, 0, 1, 0, 8, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(fragment(2, {6, 0, 1, 0, 8}));
  EXPECT_FALSE(fragment(0, {1, 0, 0, 0}));
  // The partial packet had 5 of its 10 bytes, and these 5 would complete it. That it does not
  // complete shows that the PB 0 fragment discarded what was there.
  EXPECT_FALSE(fragment(1, {2, 0, 0, 0, 0}));
  EXPECT_TRUE(owner.sent.empty());
  // A fragment beyond the declared length is dropped with a log line; the
  // packet can still complete.
  owner.problems.clear();
  // The packet is 4 header and 4 payload bytes, and 6 have arrived. The next fragment brings 4
  // where 2 are missing and is dropped whole, so the right 2 bytes can still finish the packet.
  EXPECT_FALSE(fragment(2, {4, 0, 1, 0, 8, 0x22}));
  EXPECT_FALSE(fragment(1, {0, 0, 0x99, 0x98}));
  EXPECT_EQ(owner.problems.size(), 1u);
  EXPECT_TRUE(fragment(1, {0, 0}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Identifier(), 0x22);
  // A packet longer than the receive buffer is not stored.
  owner.problems.clear();
  // Announces 0x03FC, or 1020, payload bytes; with the header that is 1024, more than the buffer
  // takes. It is turned down on the announced length, before more data comes.
  EXPECT_FALSE(fragment(2, {0xFC, 0x03, (uint8)local, (uint8)(local >> 8)}));
  EXPECT_EQ(owner.problems.size(), 1u);
  EXPECT_EQ(owner.state.acl_info[0].rxBuffer.length, 0);
  // 1016 payload bytes fit exactly.
  std::vector<uint8> first = {0xF8, 0x03, (uint8)local, (uint8)(local >> 8)};
  // Announces 0x03F8, or 1016, bytes: 1020 with the header. This fragment carries 200 of them,
  // header included, so 820 remain: four pieces of 200 and a last one of 20, which alone may
  // report completion.
  first.resize(200, 0x5A);
  EXPECT_FALSE(fragment(2, first));
  for (int32 left = 1020 - 200; left > 0; left -= 200)
    EXPECT_EQ(fragment(1, std::vector<uint8>((size_t)std::min(left, 200), 0x5A)), left <= 200);
}

TEST_F(Engine, DisconnectionBothWays) {
  LinkUp();
  const int32 channel = IncomingConnect(0x0011, 0x0071);
  const uint16 local = Ch(channel).localCID;
  owner.sent.clear();
  // The peer names our CID first and its own second. The response repeats them in that order, and
  // the channel is free at once, without a further exchange.
  Signal(6, 0x44, W({local, 0x0071}));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Code(), 7);
  EXPECT_EQ(owner.sent[0].Identifier(), 0x44);
  EXPECT_EQ(owner.sent[0].Word(0), local);
  EXPECT_EQ(owner.sent[0].Word(1), 0x0071);
  EXPECT_EQ(Ch(channel).channelState, L2_NOT_ALLOCATED);

  const int32 second = IncomingConnect(0x0011, 0x0072);
  owner.sent.clear();
  // When we disconnect, the channel stays allocated with its timer running until the peer's
  // response arrives, and only then is it freed.
  L2CAP_SendDisconnectionRequest(second);
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0].Code(), 6);
  EXPECT_EQ(owner.sent[0].Word(0), 0x0072);
  EXPECT_TRUE(Ch(second).timerRunning);
  Signal(7, owner.sent[0].Identifier(), W({0x0072, Ch(second).localCID}));
  EXPECT_EQ(Ch(second).channelState, L2_NOT_ALLOCATED);
}

TEST_F(Engine, InitFreesEveryChannelAndReportsIt) {
  LinkUp();
  IncomingConnect(0x0011);
  IncomingConnect(0x0013);
  owner.changes.clear();
  L2CAP_Init();
  // Only the two allocated channels are reported; slots that were already free cause no call. The
  // reset forgets the link as well, so its handle is no longer found.
  EXPECT_EQ(owner.changes.size(), 2u);
  for (const auto& change : owner.changes) EXPECT_EQ(change.second, L2_NOT_ALLOCATED);
  EXPECT_EQ(L2CAP_FindLinkByHandle(cHandle), -1);
}

TEST_F(Engine, SignallingPacketAtTheBufferLimitIsNotAssumedUnderstood) {
  // The limit check cannot be reached through reassembly (the buffer holds
  // 1016 payload bytes); a full packet is answered command by command.
  LinkUp();
  std::vector<uint8> payload;
  // 254 echo requests of 4 bytes fill the 1016 bytes exactly. Identifiers run from 1 to 254, so
  // none is zero or repeated, and each must get its own answer.
  for (int32 i = 0; i < 254; i++) payload.insert(payload.end(), {8, (uint8)(i + 1), 0, 0});
  Receive(0x0001, payload);
  EXPECT_EQ(owner.sent.size(), 254u);
}

}  // namespace
