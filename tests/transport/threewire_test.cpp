// The Three-Wire UART link layer: its CRC against an independent Python
// formulation, the SLIP codec, the frame parser's resynchronisation, the
// window, acknowledgement timing and low-power messages on a recording host,
// and the serial transport speaking it: with no peer on an in-process port,
// and against the simulated controller on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransportserial.h"
#include "btclientserver/sliphandler.h"
#include "platform/serialport.h"
#include "simvc.h"
#include "transporttest.h"

using namespace transporttest;

namespace {

// The layer's host as a recorder: every queued frame is "written" at once.
class RecordingLinkHost : public SLIPLinkHost_t {
 public:
  BTTransportOwner_t* SlipOwner() override { return &owner; }
  const char* SlipIdentifier() override { return "com9@115200slip"; }
  // Requests come from the owner's pool and must go back to it, through Finish for a written frame
  // or SlipReleaseWrite for one given up.
  TransportWriteRequest_t* SlipAllocateWrite(int32 size, uint16 context, BTCommandContainer_t* command) override {
    TransportWriteRequest_t* request = owner.pool.Allocate(size);
    request->Init(size, context, command);
    return request;
  }
  // With hold_writes set the frame stays in the test's hands, as if waiting behind a busy port.
  // The test must then take it out of held and pass it to Finish, because nothing else here
  // releases it.
  void SlipQueueWrite(TransportWriteRequest_t* request) override {
    if (hold_writes) {
      held.push_back(request);
      return;
    }
    Finish(request);
  }
  // The bytes are copied before the release, since the pool may hand the same memory out again.
  // Completion is reported in the same call, so a command counts as complete as soon as its frame
  // is written, not when the peer acknowledges it.
  void Finish(TransportWriteRequest_t* request) {
    frames.push_back(Bytes(request->Data(), request->Data() + request->Size()));
    owner.CommandComplete(request->AssociatedCommand(), request, 0);
    owner.pool.Release(request);
  }
  void SlipReleaseWrite(TransportWriteRequest_t* request) override { owner.pool.Release(request); }
  // Held requests count as queued here and as a write in progress below, so the layer sees a busy
  // port until the test empties held.
  int32 SlipQueuedWrites() override { return (int32)held.size(); }
  bool SlipWriteInProgress() override { return !held.empty(); }
  // Bytes that bypass framing and the queue are kept apart from frames; the wake-up test finds its
  // raw XON here.
  void SlipWriteDirect(const uint8* bytes, int32 count) override { direct.insert(direct.end(), bytes, bytes + count); }
  bool SlipHCIProtocol() override { return hci; }
  status_t SlipDeliver(uint8 type, const uint8* payload, int32 length) override {
    delivered.push_back({type, Bytes(payload, payload + length)});
    return 0;
  }

  // The decoded payloads of the frames written, with their header byte 0.
  struct Sent {
    uint8 b0;
    uint8 type;
    Bytes payload;
  };
  std::vector<Sent> DecodedFrames() const {
    std::vector<Sent> out;
    for (const Bytes& f : frames) {
      uint8 body[8300];
      int32 used = 0;
      // Decoding starts behind the opening delimiter and stops before the closing one, hence the
      // size less 2.
      const int32 n = SLIPHandler_t::DecodeSLIP(f.data() + 1, (int32)f.size() - 2, used, body, (int32)sizeof(body));
      // Frames that fail to decode (-1) or lack a whole header are left out, so the result can be
      // shorter than frames.
      if (n < 4) continue;
      // The payload length has 12 bits: the low four in the upper half of byte 1, the rest in byte
      // 2. For SYNC, 2F 00 gives type 15 and length 2. The CRC is not counted in the length, so it
      // does not end up in the payload.
      const int32 length = (body[1] >> 4) | (body[2] << 4);
      out.push_back({body[0], (uint8)(body[1] & 0xF), Bytes(body + 4, body + 4 + length)});
    }
    return out;
  }
  // Counts from the last time frames was cleared. The comparison adds 0 or 1 for each frame.
  size_t CountLink(const Bytes& payload) const {
    size_t n = 0;
    for (const Sent& s : DecodedFrames()) n += s.type == 15 && s.payload == payload;
    return n;
  }

  RecordingOwner owner;
  std::vector<Bytes> frames;
  std::vector<TransportWriteRequest_t*> held;
  Bytes direct;
  bool hci = true;
  bool hold_writes = false;
  std::vector<std::pair<uint8, Bytes>> delivered;
};

// The defaults give what link messages need: unreliable, no CRC, sequence and acknowledgement 0.
// The result includes both delimiters.
Bytes Frame(uint8 type, const Bytes& payload, bool reliable = false, uint8 seq = 0, uint8 ack = 0, bool crc = false) {
  uint8 frame[cSLIP_max_frame + 1];
  const int32 n = SLIPHandler_t::BuildFrame(frame, payload.data(), (int32)payload.size(), type, reliable, seq, ack, crc);
  return Bytes(frame, frame + n);
}

const Bytes kSync = B({0x01, 0x7E});
const Bytes kSyncResponse = B({0x02, 0x7D});
// In the configuration byte the low three bits are the window, here 7, and 0x10 announces the CRC.
const Bytes cConfigResponse7 = B({0x04, 0x7B, 0x1F});

class ThreeWireLayer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (layer) {
      // Resetting while the host is still there lets the layer hand back the packets it is holding
      // before it is destroyed.
      layer->ResetLink();
      layer.reset();
    }
  }
  // Construction already starts the link: the first SYNC is in host.frames when this returns. A
  // layer from an earlier call is replaced.
  void Create(BTCommandContainer_t* request = nullptr, uint32 rate = 115200) {
    layer = std::make_unique<SLIPHandler_t>(&host, rate, request);
  }
  // Feeds one or more frames, cutting every one the way the engine does.
  std::vector<status_t> Feed(const Bytes& bytes) {
    std::vector<status_t> results;
    size_t at = 0;
    while (at < bytes.size()) {
      int32 used = 0;
      // A status of 0 means that bytes were consumed, whether as a good frame or as a dropped one.
      // A positive status is the number of bytes the parser wants to see before it can go on.
      // Every call is shown all the bytes that remain, not just one frame.
      const status_t status = layer->ParseReceivedBytes(bytes.data() + at, (int32)(bytes.size() - at), used);
      results.push_back(status);
      // Nothing consumed means that the parser waits for more, and repeating the call with the
      // same bytes would never end. The rest is not kept, so a test must feed it again.
      if (used == 0) break;
      at += (size_t)used;
    }
    return results;
  }
  // Walks the link through the peer's half of the handshake. Link messages are unreliable and use
  // up no sequence number, so the first reliable frame in either direction afterwards carries 0.
  // The handshake's own frames stay in host.frames until a test clears them.
  void Activate(const Bytes& config_response = cConfigResponse7) {
    Create();
    Feed(Frame(15, kSync));
    Feed(Frame(15, kSyncResponse));
    ASSERT_EQ(SLIPHandler_t::eLS_initialised, layer->State());
    Feed(Frame(15, config_response));
    ASSERT_EQ(SLIPHandler_t::eLS_active, layer->State());
  }
  std::vector<uint16> LoggedContexts() const {
    std::vector<uint16> out;
    for (const LoggedPacket& p : host.owner.logged) out.push_back(p.context);
    return out;
  }

  // Declared before the layer, which keeps a pointer to it: members are destroyed in reverse
  // order, so the host outlives the layer.
  RecordingLinkHost host;
  std::unique_ptr<SLIPHandler_t> layer;
};

// ---- CRC and codec --------------------------------------------------------------

TEST(ThreeWireCRC, AgreesWithAnIndependentPythonCRC) {
  // A fixed value is checked first, so the CRC has some cover even where Python is missing and the
  // rest is skipped.
  EXPECT_EQ(0x5B86, SLIPHandler_t::ms_slip_crc_generator.CRC((const uint8*)"abc", 3));
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string in = testenv::Dir() + "/buffers.txt";
  const std::string out = testenv::Dir() + "/crcs.txt";
  // The fixed seed gives the same buffers on every run, so a buffer number in a failure message
  // can be found again.
  std::mt19937 rng(22);
  std::vector<uint16> ours;
  {
    // The inner scope closes the file, and so flushes it, before the script reads it.
    std::ofstream f(in);
    for (int i = 0; i < 10000; i++) {
      Bytes b((size_t)(rng() % 64));
      for (uint8& x : b) x = (uint8)rng();
      // An empty buffer is written as a dash so that it still has a visible line. Hex puts spaces
      // between bytes, which Python's fromhex skips.
      f << (b.empty() ? "-" : Hex(b)) << "\n";
      ours.push_back(SLIPHandler_t::ms_slip_crc_generator.CRC(b.data(), (int32)b.size()));
    }
  }
  // The rule as it reads: 0x1021 in a register shifted left, each byte fed
  // least significant bit first, initial value 0xFFFF, no final inversion.
  const std::string script =
      "import sys\n"
      "def crc(d):\n"
      "    c = 0xFFFF\n"
      "    for byte in d:\n"
      "        for bit in range(8):\n"
      "            top = (c >> 15) & 1\n"
      "            c = (c << 1) & 0xFFFF\n"
      "            if top ^ ((byte >> bit) & 1): c ^= 0x1021\n"
      "    return c\n"
      "out = open(sys.argv[2], 'w')\n"
      "for line in open(sys.argv[1]):\n"
      "    line = line.strip()\n"
      "    out.write('%d\\n' % crc(b'' if line == '-' else bytes.fromhex(line)))\n";
  testenv::WriteFile(testenv::Dir() + "/crc.py", script);
  const std::string command = "/usr/bin/python3 -B " + testenv::Dir() + "/crc.py " + in + " " + out;
  ASSERT_EQ(0, system(command.c_str()));
  std::ifstream f(out);
  size_t i = 0;
  unsigned value = 0;
  while (f >> value) {
    // Guards the index below in case the script prints more lines than there are buffers.
    ASSERT_LT(i, ours.size());
    ASSERT_EQ(value, ours[i]) << "buffer " << i;
    i++;
  }
  // Without this count a script that printed nothing would pass as agreement.
  EXPECT_EQ(ours.size(), i);
}

TEST(ThreeWireCodec, EscapesAndDecodes) {
  const Bytes raw = B({0x00, 0xC0, 0xDB, 0x11, 0x13, 0x7E});
  uint8 encoded[16];
  const int32 n = SLIPHandler_t::EncodeSLIP(raw.data(), (int32)raw.size(), encoded);
  // Each of the four special bytes becomes a pair starting with DB, while 00 and 7E pass
  // unchanged, so six bytes become ten.
  EXPECT_EQ("00 DB DC DB DD DB DE DB DF 7E", Hex(Bytes(encoded, encoded + n)));
  uint8 decoded[16];
  int32 used = 0;
  EXPECT_EQ((int32)raw.size(), SLIPHandler_t::DecodeSLIP(encoded, n, used, decoded, 16));
  EXPECT_EQ(n, used);
  EXPECT_EQ(raw, Bytes(decoded, decoded + raw.size()));

  // The result is the number of decoded bytes, or -1 for an error. On an error, used is the offset
  // of the offending byte; for a bad escape that is its DB, not the byte behind it. An escape cut
  // short is no error: the DB is left unused, to be offered again together with its second byte.
  struct Case {
    Bytes in;
    int32 result;
    int32 used;
  } cases[] = {
      {B({0x01, 0xC0}), -1, 1},        // a raw delimiter
      {B({0x11}), -1, 0},              // raw XON
      {B({0x13}), -1, 0},              // raw XOFF
      {B({0xDB, 0x01}), -1, 0},        // a bad escape
      {B({0x05, 0xDB}), 1, 1},         // an escape cut short waits for its byte
  };
  for (const Case& c : cases) {
    used = 0;
    EXPECT_EQ(c.result, SLIPHandler_t::DecodeSLIP(c.in.data(), (int32)c.in.size(), used, decoded, 16)) << Hex(c.in);
    EXPECT_EQ(c.used, used) << Hex(c.in);
  }
  // The output size bounds decoding.
  EXPECT_EQ(2, SLIPHandler_t::DecodeSLIP(encoded, n, used, decoded, 2));
  // Two output bytes, 00 and C0, use up three encoded ones: 00, DB and DC.
  EXPECT_EQ(3, used);
}

// The codec works through whole blocks of bytes; a byte-at-a-time rendering
// of the rules checks it where blocks end and escapes fall across them.
TEST(ThreeWireCodec, LongBuffersAgreeWithTheRulesByteByByte) {
  // Kept to one plain switch per byte, so that it shares no block logic with the codec it checks.
  auto encode_rule = [](const Bytes& in) {
    Bytes out;
    for (uint8 b : in) {
      switch (b) {
        case 0xC0:
          out.insert(out.end(), {0xDB, 0xDC});
          break;
        case 0xDB:
          out.insert(out.end(), {0xDB, 0xDD});
          break;
        case 0x11:
          out.insert(out.end(), {0xDB, 0xDE});
          break;
        case 0x13:
          out.insert(out.end(), {0xDB, 0xDF});
          break;
        default:
          out.push_back(b);
      }
    }
    return out;
  };
  std::mt19937 rng(109);
  const uint8 special[] = {0xC0, 0xDB, 0x11, 0x13};
  for (int round = 0; round < 3000; round++) {
    // From all-special to almost none.
    const unsigned density = 1u + (unsigned)round % 40;
    Bytes raw((size_t)(rng() % 120));
    // In round 0 the density is 1 and every byte is special; in round 39 it is 40 and about one in
    // forty is picked, besides those that come up by chance.
    for (uint8& x : raw) x = rng() % density == 0 ? special[rng() % 4] : (uint8)rng();
    const Bytes expected = encode_rule(raw);
    // Encoding at most doubles the size. The extra byte holds 0xEE and must still hold it
    // afterwards, which shows that the encoder stayed within its bound.
    Bytes encoded(2 * raw.size() + 1, 0xEE);
    const int32 n = SLIPHandler_t::EncodeSLIP(raw.data(), (int32)raw.size(), encoded.data());
    ASSERT_EQ(expected, Bytes(encoded.begin(), encoded.begin() + n)) << Hex(raw);
    ASSERT_EQ(0xEE, encoded.back());

    // Whole, and cut short by the output size or the input.
    Bytes decoded(raw.size() + 1, 0xEE);
    // Starts at a value the decoder can't return, so a call that leaves used unset is noticed.
    int32 used = -5;
    ASSERT_EQ((int32)raw.size(), SLIPHandler_t::DecodeSLIP(encoded.data(), n, used, decoded.data(), (int32)raw.size()));
    ASSERT_EQ(n, used);
    ASSERT_EQ(raw, Bytes(decoded.begin(), decoded.begin() + (long)raw.size()));
    ASSERT_EQ(0xEE, decoded.back());
    const int32 limit = raw.empty() ? 0 : (int32)(rng() % raw.size());
    Bytes bounded((size_t)limit + 1, 0xEE);
    ASSERT_EQ(limit, SLIPHandler_t::DecodeSLIP(encoded.data(), n, used, bounded.data(), limit));
    // Stopping at the output limit must fall between two encoded units: used is exactly the
    // encoded size of the bytes delivered, so decoding can go on from there without losing half an
    // escape.
    ASSERT_EQ((int32)encode_rule(Bytes(raw.begin(), raw.begin() + limit)).size(), used);
    ASSERT_EQ(0xEE, bounded.back()) << "wrote past the output size";
    const int32 cut = n == 0 ? 0 : (int32)(rng() % (uint32)n);
    const int32 got = SLIPHandler_t::DecodeSLIP(encoded.data(), cut, used, decoded.data(), (int32)raw.size());
    // A cut right behind a DB leaves that one byte unused; in any other case the decoder must have
    // used everything up to the cut.
    const bool split_escape = cut > 0 && used == cut - 1 && encoded[(size_t)cut - 1] == 0xDB;
    ASSERT_TRUE(used == cut || split_escape) << cut << " " << used;
    ASSERT_EQ(Bytes(raw.begin(), raw.begin() + got), Bytes(decoded.begin(), decoded.begin() + got));

    // A raw special byte or a bad escape anywhere is an error at its place.
    if (n > 0) {
      Bytes bad(encoded.begin(), encoded.begin() + n);
      const size_t at = rng() % bad.size();
      // The second byte of an escape is DC to DF and never DB, so a DB just before this place
      // marks it as the second half of a pair.
      const bool escape_at = at > 0 && bad[at - 1] == 0xDB;
      if (!escape_at && bad[at] != 0xDB) {
        // The index is 0, 2 or 3, never 1: a DB put here would begin an escape instead of being an
        // error of its own. The byte replaced stood for one output byte, so the output limit is
        // not reached before the error.
        bad[at] = special[rng() % 3 == 0 ? 0 : 2 + rng() % 2];  // C0, 11 or 13
        ASSERT_EQ(-1,
                  SLIPHandler_t::DecodeSLIP(bad.data(), (int32)bad.size(), used, decoded.data(), (int32)raw.size()));
        ASSERT_EQ((int32)at, used);
      } else if (escape_at) {
        // 0x42 is no valid second half. The error is reported at the DB, one place earlier, as in
        // the table of the test above.
        bad[at] = 0x42;
        ASSERT_EQ(-1,
                  SLIPHandler_t::DecodeSLIP(bad.data(), (int32)bad.size(), used, decoded.data(), (int32)raw.size()));
        ASSERT_EQ((int32)at - 1, used);
      }
    }
  }
}

// The fourth header byte brings the sum of the header to 0xFF: for SYNC, 00 + 2F + 00 + D0.
TEST(ThreeWireCodec, FramesCarryHeaderChecksumAndCRCMostSignificantFirst) {
  // SYNC: unreliable, type 15, two bytes, no CRC.
  EXPECT_EQ("C0 00 2F 00 D0 01 7E C0", Hex(Frame(15, kSync)));
  const Bytes f = Frame(1, B({0x03, 0x0C, 0x00}), true, 2, 5, true);
  uint8 body[16];
  int32 used = 0;
  // Nine bytes: four of header, three of payload and two of CRC.
  ASSERT_EQ(9, SLIPHandler_t::DecodeSLIP(f.data() + 1, (int32)f.size() - 2, used, body, 16));
  // 0x80 marks a reliable frame and 0x40 one with a CRC; acknowledgement 5 sits in bits 3 to 5 and
  // sequence 2 in bits 0 to 2, which makes 0xEA.
  EXPECT_EQ(0x80 | 0x40 | 5 << 3 | 2, body[0]);
  EXPECT_EQ(0x31, body[1]);
  // The CRC covers header and payload as they are before escaping.
  const uint16 crc = SLIPHandler_t::ms_slip_crc_generator.CRC(body, 7);
  EXPECT_EQ(crc >> 8, body[7]);
  EXPECT_EQ(crc & 0xFF, body[8]);
}

// ---- parser ------------------------------------------------------------------------

TEST_F(ThreeWireLayer, ResynchronisesAsTheRulesSay) {
  Create();
  struct Case {
    const char* what;
    Bytes bytes;
    status_t result;
    int32 used;
  };
  Bytes no_delimiter(512, 0x55);
  Bytes short_garbage(100, 0x55);
  // This is SYNC with 00 where its checksum D0 belongs.
  Bytes bad_checksum = B({0xC0, 0x00, 0x2F, 0x00, 0x00, 0x01, 0x7E, 0xC0});
  // The frame's own opening delimiter is left off when it is appended, so the second of these two
  // has to open it. Only the first may be thrown away.
  Bytes then_frame = B({0xC0, 0xC0});
  const Bytes sync = Frame(15, kSync);
  then_frame.insert(then_frame.end(), sync.begin() + 1, sync.end());
  const Case cases[] = {
      {"three delimiters", B({0xC0, 0xC0, 0xC0, 0x00, 0x2F, 0x00}), 0, 2},
      {"two delimiters and a frame", then_frame, 0, 1},
      {"a bad header checksum up to its delimiter", bad_checksum, 0, 8},
      {"512 bytes without a delimiter", no_delimiter, 0, 512},
      {"fewer wait for more", short_garbage, 101, 0},
      {"fewer than six bytes", B({0xC0, 0x00}), 6, 0},
  };
  // Where a delimiter might still open a frame it is kept: of three in a row two are dropped.
  // Where bytes are missing the status is the total wanted, 101 for 100 bytes of garbage and 6 for
  // the shortest frame start, and nothing is consumed or logged.
  for (const Case& c : cases) {
    int32 used = -1;
    host.owner.logged.clear();
    EXPECT_EQ(c.result, layer->ParseReceivedBytes(c.bytes.data(), (int32)c.bytes.size(), used)) << c.what;
    EXPECT_EQ(c.used, used) << c.what;
    if (c.used > 0) {
      ASSERT_EQ(1u, host.owner.logged.size()) << c.what;
      EXPECT_EQ(cBDC_slip_frame_invalid, host.owner.logged[0].context) << c.what;
      EXPECT_EQ((size_t)c.used, host.owner.logged[0].bytes.size()) << c.what;
    }
  }
}

TEST_F(ThreeWireLayer, AFrameArrivingInPiecesIsDecodedOnce) {
  Activate();
  const Bytes event = Frame(4, B({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}), true, 0, 0, true);
  status_t status = 0;
  for (size_t n = 1; n <= event.size(); n++) {
    // Each round offers the frame again from its first byte with one more behind it, as a caller
    // does that keeps unconsumed bytes in its buffer.
    int32 used = 0;
    status = layer->ParseReceivedBytes(event.data(), (int32)n, used);
    if (n < event.size()) {
      // The parser must ask for more than it was shown, or the caller would have nothing to wait
      // for.
      EXPECT_GT(status, (status_t)n) << n;
      EXPECT_EQ(0, used);
    } else {
      EXPECT_EQ(0, status);
      EXPECT_EQ((int32)event.size(), used);
    }
  }
  ASSERT_EQ(1u, host.delivered.size());
  EXPECT_EQ(4, host.delivered[0].first);
  // The expected number has moved by one only, so the earlier attempts on the partial frame left
  // no trace.
  EXPECT_EQ(1, layer->ExpectedReceiveSequence());
}

TEST_F(ThreeWireLayer, DamagedAndOutOfSequenceFramesAreDroppedAndLogged) {
  Activate();
  Bytes bad_crc = Frame(4, B({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}), true, 0, 0, true);
  // The last byte before the closing delimiter belongs to the CRC, so the header still passes and
  // only the CRC check can fail.
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  host.owner.logged.clear();
  // A dropped frame still gives 0, as its bytes are used up and the stream goes on behind it.
  EXPECT_EQ(std::vector<status_t>{0}, Feed(bad_crc));
  EXPECT_EQ(std::vector<uint16>{cBDC_slip_frame_invalid}, LoggedContexts());
  ASSERT_FALSE(host.owner.infos.empty());
  EXPECT_EQ(0u, host.owner.infos.back().rfind("Slip error: CRC mismatch, expected 0x", 0));
  EXPECT_TRUE(host.delivered.empty());

  host.owner.logged.clear();
  // Sequence 3 arrives while 0 is expected. The frame itself is intact, so it is logged as out of
  // sequence and not as invalid, and the expected number stays at 0.
  Feed(Frame(4, B({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}), true, 3, 0, true));
  EXPECT_EQ(std::vector<uint16>{cBDC_slip_frame_out_of_sequence}, LoggedContexts());
  EXPECT_TRUE(host.delivered.empty());
  EXPECT_EQ(0, layer->ExpectedReceiveSequence());

  // A length that breaks the type's rule, and a reliable bit on an
  // unreliable type.
  host.owner.logged.clear();
  // The event header promises nine parameter bytes but only one follows. Type 0 in the next line
  // is a pure acknowledgement, which can't be reliable.
  Feed(Frame(4, B({0x0E, 0x09, 0x01}), true, 0, 0, true));
  Feed(Frame(0, Bytes(), true, 0, 0, true));
  EXPECT_EQ((std::vector<uint16>{cBDC_slip_frame_invalid, cBDC_slip_frame_invalid}), LoggedContexts());
  EXPECT_TRUE(host.delivered.empty());
}

TEST_F(ThreeWireLayer, PayloadsNeedTheHCIProtocol) {
  Activate();
  host.hci = false;
  EXPECT_EQ(std::vector<status_t>{eSTAT_wrong_protocol}, Feed(Frame(4, B({0x0E, 0x00}), true, 0, 0, true)));
  host.hci = true;
  // Sequence 1 is accepted here, so the refused frame was counted as received even though its
  // payload was not delivered. The peer need not send it again.
  EXPECT_EQ(std::vector<status_t>{0}, Feed(Frame(4, B({0x0E, 0x00}), true, 1, 0, true)));
  ASSERT_EQ(1u, host.delivered.size());
}

// ---- link ----------------------------------------------------------------------------

TEST_F(ThreeWireLayer, EstablishmentCompletesTheRequestAndTakesThePeersWindow) {
  BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
  Create(request);
  // The first SYNC goes out from the constructor, before any byte has arrived.
  EXPECT_EQ(1u, host.CountLink(kSync));
  Feed(Frame(15, kSync));
  EXPECT_EQ(SLIPHandler_t::eLS_sync_received, layer->State());
  EXPECT_EQ(1u, host.CountLink(kSyncResponse));
  Feed(Frame(15, kSyncResponse));
  // The peer's SYNC RESPONSE triggers our CONFIG, which offers a window of 7.
  EXPECT_EQ(1u, host.CountLink(B({0x03, 0xFC, 0x1F})));
  // The peer's CONFIG is answered with its window and our flags.
  Feed(Frame(15, B({0x03, 0xFC, 0x1B})));
  // 0x1B holds a window of 3 where ours has 7. The answer repeats the smaller one.
  EXPECT_EQ(1u, host.CountLink(B({0x04, 0x7B, 0x1B})));
  EXPECT_EQ(1, host.owner.CompletionOf(request)) << "not yet active";
  Feed(Frame(15, cConfigResponse7));
  EXPECT_EQ(SLIPHandler_t::eLS_active, layer->State());
  EXPECT_EQ(7, layer->PeerWindow());
  EXPECT_EQ(0, host.owner.CompletionOf(request));
  // Nothing is outstanding on the fresh link, so the timer that repeated the link messages must
  // have stopped.
  EXPECT_FALSE(layer->TimeoutActive());
  delete request;
}

TEST_F(ThreeWireLayer, AConfigResponseWithoutConfigurationKeepsTheWindow) {
  Activate(B({0x04, 0x7B}));
  // Without a configuration byte only one packet may be under way at a time.
  EXPECT_EQ(1, layer->PeerWindow());
}

TEST_F(ThreeWireLayer, SevenPacketsFlyAndTheEighthWaitsForAnAcknowledgement) {
  Activate();
  host.frames.clear();
  const Bytes reset = B({0x03, 0x0C, 0x00});
  for (int i = 0; i < 8; i++) layer->SendHCICommand(reset.data(), 3, nullptr);
  EXPECT_EQ(7u, host.frames.size());
  // The count takes in the eighth packet, which is accepted but still waiting for room in the
  // window.
  EXPECT_EQ(8, layer->CountUnacknowledged());
  const auto sent = host.DecodedFrames();
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(0xC0 | (int)i, sent[i].b0) << "reliable, CRC, sequence " << i;
    EXPECT_EQ(1, sent[i].type);
  }
  // The peer acknowledges the first packet (it expects sequence 1 next).
  Feed(Frame(0, Bytes(), false, 0, 1, true));
  EXPECT_EQ(8u, host.frames.size());
  EXPECT_EQ(7, layer->CountUnacknowledged());
  // The acknowledgement opened one place, and the waiting packet took it with sequence 7.
  EXPECT_EQ(0xC7, host.DecodedFrames().back().b0);
  // All of them.
  Feed(Frame(0, Bytes(), false, 0, 0, true));
  EXPECT_EQ(0, layer->CountUnacknowledged());
  // A deadline of 0 means that none is set: with everything acknowledged there is nothing to send
  // again.
  EXPECT_EQ(0u, layer->RetransmitDeadline());
}

TEST_F(ThreeWireLayer, TheSenderOfACLDataHearsOfItsAcknowledgementOrItsAbort) {
  Activate();
  auto acl = [&](uint16 handle) {
    TransportWriteRequest_t* write = host.SlipAllocateWrite(
        8, (uint16)(cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header), nullptr);
    // A type byte of 2, the handle with its flags in two bytes, a length of 3 with the low byte
    // first, and three data bytes. Handle 0x042 gives 42 20.
    const uint8 bytes[] = {2, (uint8)handle, (uint8)(0x20 | handle >> 8), 3, 0, 1, 2, 3};
    memcpy(write->Data(), bytes, sizeof(bytes));
    write->SetClientID(1000);
    write->SetReportCompletion(true);
    layer->SendACL(write);
  };
  acl(0x042);
  acl(0x043);
  EXPECT_TRUE(host.owner.acl_completes.empty()) << "written is not yet delivered";
  // Acknowledgement 1 covers sequence 0 alone, so the first sender hears of it while the second
  // goes on waiting.
  Feed(Frame(0, Bytes(), false, 0, 1, true));
  ASSERT_EQ(1u, host.owner.acl_completes.size());
  EXPECT_EQ(0x042, host.owner.acl_completes[0].first);
  EXPECT_EQ(0, host.owner.acl_completes[0].second);
  // Each write that asked for a report gets exactly one: the second was never acknowledged, so the
  // reset reports it as aborted.
  layer->ResetLink();
  ASSERT_EQ(2u, host.owner.acl_completes.size());
  EXPECT_EQ(0x043, host.owner.acl_completes[1].first);
  EXPECT_EQ(eSTAT_aborted_transport_shutdown, host.owner.acl_completes[1].second);
}

TEST_F(ThreeWireLayer, AcknowledgementTimingFollowsTheRate) {
  Activate();
  // At ten bits a byte, 8190 bytes take 710937 microseconds on a 115200 baud line. The
  // retransmission time-out is half as long again.
  EXPECT_EQ(710937u, layer->AckDelayUs());
  EXPECT_EQ(1066406u, layer->RetransmitTimeoutUs());
  const Bytes event = B({0x0E, 0x00});
  for (uint8 seq = 0; seq < 4; seq++) Feed(Frame(4, event, true, seq, 0, true));
  const uint64 now = GetSystemTimeUs();
  EXPECT_GT(layer->AckDeadline(), now + 500000) << "four unacknowledged wait for the ack delay";
  Feed(Frame(4, event, true, 4, 0, true));
  EXPECT_LE(layer->AckDeadline(), GetSystemTimeUs() + 250) << "the fifth brings it forward";
  // Expiry sends the pure acknowledgement of all five.
  host.frames.clear();
  host.owner.PumpUntil([&] { return !host.frames.empty(); }, 2000);
  ASSERT_FALSE(host.frames.empty());
  const auto sent = host.DecodedFrames();
  EXPECT_EQ(0, sent[0].type);
  // An acknowledgement names the next sequence expected, so 5 confirms packets 0 to 4. The frame
  // is unreliable and carries a CRC.
  EXPECT_EQ(0x40 | 5 << 3, sent[0].b0);
  EXPECT_EQ(0u, layer->AckDeadline());
}

TEST_F(ThreeWireLayer, FramesCutFromOneBufferArmTheTimerOnceForTheEarliestDeadline) {
  Activate();
  const Bytes reset = B({0x03, 0x0C, 0x00});
  // This deadline lies later than the acknowledgement's, so the one timer has two to choose from
  // and must take the nearer.
  layer->SendHCICommand(reset.data(), 3, nullptr);  // a retransmission deadline
  const Bytes event = B({0x0E, 0x00});
  Bytes buffered;
  for (uint8 seq = 0; seq < 6; seq++) {
    const Bytes f = Frame(4, event, true, seq, 0, true);
    buffered.insert(buffered.end(), f.begin(), f.end());
  }
  Feed(buffered);  // every cut sees the frames behind it, as from one read
  ASSERT_NE(0u, layer->AckDeadline());
  ASSERT_TRUE(layer->TimeoutActive());
  EXPECT_EQ(layer->AckDeadline(), layer->ExpirationTime());
  host.frames.clear();
  ASSERT_TRUE(host.owner.PumpUntil([&] { return !host.frames.empty(); }, 2000));
  EXPECT_EQ(0, host.DecodedFrames()[0].type);
  // Six events came in, and a single frame acknowledges them together.
  EXPECT_EQ(6, (host.DecodedFrames()[0].b0 >> 3) & 7);
  // A partial frame behind the last whole one does not hold the timer back.
  layer->ResetLink();
  // Creates a new layer, so sequence numbers start from 0 again and no retransmission is pending.
  Activate();
  const Bytes whole = Frame(4, event, true, 0, 0, true);
  Bytes partial = whole;
  // Five bytes are fewer than a frame needs to be judged, so the parser uses nothing of them and
  // Feed stops there.
  partial.insert(partial.end(), whole.begin(), whole.begin() + 5);
  Feed(partial);
  ASSERT_TRUE(layer->TimeoutActive());
  EXPECT_EQ(layer->AckDeadline(), layer->ExpirationTime());
}

TEST_F(ThreeWireLayer, AnAckCarriedByARefreshedFrameIsNotSentAgainNorPutOffByLaterFrames) {
  Activate();
  const Bytes reset = B({0x03, 0x0C, 0x00});
  host.hold_writes = true;
  layer->SendHCICommand(reset.data(), 3, nullptr);  // queued before anything came: it carries ack 0
  ASSERT_EQ(1u, host.held.size());
  const Bytes event = B({0x0E, 0x00});
  for (uint8 seq = 0; seq < 5; seq++) Feed(Frame(4, event, true, seq, 0, true));
  const uint64 soon = layer->AckDeadline();
  ASSERT_LE(soon, GetSystemTimeUs() + 250);
  // Time has to pass here: a deadline worked out again for the sixth frame would then differ from
  // the one noted above. Nothing is pumped meanwhile, so the deadline has not been acted on
  // either.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Feed(Frame(4, event, true, 5, 0, true));
  EXPECT_EQ(soon, layer->AckDeadline()) << "the sixth frame does not put the acknowledgement off";
  // The queued frame is written now and takes the acknowledgement of all six along.
  TransportWriteRequest_t* queued = host.held[0];
  host.held.clear();
  host.hold_writes = false;
  // Rewrites the header of the frame already built, from acknowledgement 0 to 6, while its
  // sequence number stays.
  layer->RefreshAck(queued);
  host.frames.clear();
  host.Finish(queued);
  ASSERT_EQ(1u, host.DecodedFrames().size());
  EXPECT_EQ(6, (host.DecodedFrames()[0].b0 >> 3) & 7);
  // The deadline passes without a frame of its own.
  ASSERT_TRUE(host.owner.PumpUntil([&] { return layer->AckDeadline() == 0; }, 2000));
  EXPECT_EQ(1u, host.frames.size()) << "no pure acknowledgement after the refreshed frame";
}

TEST_F(ThreeWireLayer, AnUnacknowledgedPacketIsSentAgainAndARefreshCarriesTheNewAck) {
  Activate();
  layer->SetBaudRate(8000000);  // a short time-out
  host.frames.clear();
  const Bytes reset = B({0x03, 0x0C, 0x00});
  layer->SendHCICommand(reset.data(), 3, nullptr);
  // No acknowledgement is fed, so the second frame can only be the first one sent again.
  ASSERT_TRUE(host.owner.PumpUntil([&] { return host.frames.size() >= 2; }, 3000));
  const auto sent = host.DecodedFrames();
  // A repeated packet keeps its sequence number, by which the peer can tell it from a new one. The
  // acknowledgement is unchanged too, as nothing has arrived in between.
  EXPECT_EQ(sent[0].b0, sent[1].b0);
  EXPECT_EQ(sent[0].payload, sent[1].payload);

  // A frame queued before an event arrived carries the newer ack once it
  // is about to be written.
  host.hold_writes = true;
  layer->SendHCICommand(reset.data(), 3, nullptr);
  ASSERT_EQ(1u, host.held.size());
  // The slower rate lengthens the time-outs again, so that none of them interferes with the held
  // frame.
  layer->SetBaudRate(115200);
  Feed(Frame(4, B({0x0E, 0x00}), true, 0, 0, true));
  TransportWriteRequest_t* queued = host.held[0];
  host.held.clear();
  layer->RefreshAck(queued);
  host.hold_writes = false;
  host.frames.clear();
  host.Finish(queued);
  const auto refreshed = host.DecodedFrames();
  ASSERT_EQ(1u, refreshed.size());
  EXPECT_EQ(1, (refreshed[0].b0 >> 3) & 7);
  uint8 body[16];
  int32 used = 0;
  const Bytes& f = host.frames[0];
  // Nine decoded bytes again: the refresh changes header and CRC but not the payload, though
  // escaping may alter the encoded length.
  ASSERT_EQ(9, SLIPHandler_t::DecodeSLIP(f.data() + 1, (int32)f.size() - 2, used, body, 16));
  const uint16 crc = SLIPHandler_t::ms_slip_crc_generator.CRC(body, 7);
  EXPECT_EQ(crc, body[7] << 8 | body[8]) << "the CRC follows the new header";
}

TEST_F(ThreeWireLayer, SleepAndWake) {
  Activate();
  host.frames.clear();
  Feed(Frame(15, B({0x05, 0xFA})));
  EXPECT_EQ(1u, host.CountLink(B({0x06, 0xF9}))) << "WAKEUP is answered with WOKEN";
  // 07 78 is SLEEP. From here on a packet for the peer has to be preceded by a wake-up.
  Feed(Frame(15, B({0x07, 0x78})));
  EXPECT_TRUE(layer->PeerAsleep());
  host.frames.clear();
  BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
  const Bytes reset = B({0x03, 0x0C, 0x00});
  layer->SendHCICommand(reset.data(), 3, request);
  EXPECT_EQ(B({0x11}), host.direct) << "XON first";
  // Only WAKEUP has been written; the command itself is kept back until the peer says WOKEN.
  ASSERT_EQ(1u, host.frames.size());
  EXPECT_EQ(1u, host.CountLink(B({0x05, 0xFA})));
  EXPECT_EQ(1, host.owner.CompletionOf(request)) << "the request waits with its packet";
  // Woken: the window goes out, and the request is carried with its frame.
  Feed(Frame(15, B({0x06, 0xF9})));
  EXPECT_FALSE(layer->PeerAsleep());
  const auto sent = host.DecodedFrames();
  EXPECT_EQ(1, sent.back().type);
  // The request completes now because this host reports completion on writing, and its frame has
  // just been written.
  EXPECT_EQ(0, host.owner.CompletionOf(request));
  delete request;
}

TEST_F(ThreeWireLayer, ASyncOnAnActiveLinkAbortsWhatWaits) {
  Activate();
  BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
  const Bytes reset = B({0x03, 0x0C, 0x00});
  // The request goes with the eighth packet, the one outside the window. The seven before it are
  // written at once, and a request on one of those would already be complete.
  for (int i = 0; i < 8; i++) layer->SendHCICommand(reset.data(), 3, i == 7 ? request : nullptr);
  Feed(Frame(15, kSync));
  EXPECT_EQ(SLIPHandler_t::eLS_sync_received, layer->State());
  EXPECT_EQ(0, layer->CountUnacknowledged());
  // The packet was never written, so its request must be finished with an error, or its sender
  // would wait for ever.
  EXPECT_EQ(eSTAT_aborted_transport_shutdown, host.owner.CompletionOf(request));
  delete request;
}

// ---- the serial transport ------------------------------------------------------------

TEST(ThreeWireTransport, WithoutAPeerTheProtocolRequestTimesOut) {
  ASSERT_TRUE(LoadShippedHCIDefinitions());
  SerialFakeDevice_t device("threewire-nopeer");
  ASSERT_TRUE(SetSerialPortMapping(9, device.Path()));
  RecordingOwner owner;
  BTTransportSerial_t* transport = new BTTransportSerial_t(&owner, "com9@115200slip", 9, 115200, false, true);
  owner.Serve(transport);
  ASSERT_EQ(0, transport->OpenStatus());
  BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
  const status_t status = transport->SetProtocol(TranProtocol_t(eBTTP_hci), request, nullptr);
  ASSERT_EQ(0, status);
  // SetProtocol only starts the link. The test reports its status as a caller would, and the
  // request still remains pending until the layer finishes it, which the time measured below
  // confirms.
  owner.CommandComplete(request, nullptr, status);
  ASSERT_NE(nullptr, transport->SlipLayer());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(owner.PumpUntil([&] { return owner.CompletionOf(request) != 1; }, 15000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(eSTAT_timeout_elapsed, owner.CompletionOf(request));
  // Guards against an early failure: the time-out may come only after the repeated attempts have
  // had their time.
  EXPECT_GT(seconds, 9.0);
  // SYNC went out every period: the first and one for each attempt (the
  // last may still be queued).
  const Bytes line = ReadBytes(device.PeerFd(), 40 * 8, 2000);
  // Forty frames of eight bytes each. The loop then checks that each is a whole SYNC and nothing
  // else is mixed in.
  EXPECT_EQ(40u * 8, line.size());
  for (size_t at = 0; at + 8 <= line.size(); at += 8)
    EXPECT_EQ("C0 00 2F 00 D0 01 7E C0", Hex(Bytes(line.begin() + (long)at, line.begin() + (long)at + 8)));
  EXPECT_EQ("C0 00 2F 00 D0 01 7E C0", Hex(Bytes(line.begin(), line.begin() + 8)));
  // The transport goes before the request and the owner that it may still refer to.
  DropTransport(transport);
  delete request;
}

class ThreeWireSimVC : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadShippedHCIDefinitions()); }
  void TearDown() override {
    // The transport is closed while the simulator is still running. It is null when the simulator
    // could not be started and the test was skipped.
    DropTransport(transport);
    sim.reset();
  }
  // Returns false and fills in why when the simulator can't run, which the tests turn into a skip.
  // The rate given here must match the one passed to OpenHCI, as both ends of the line need the
  // same.
  bool Start(uint32 rate, std::vector<std::string> args, std::string* why) {
    args.insert(args.begin(), "--three-wire");
    args.push_back("--baud");
    args.push_back(std::to_string(rate));
    sim = std::make_unique<testenv::SimVC>(rig);
    return sim->Start(8, why, args);
  }
  // Opens "com8@<rate>slip" and sets HCI; the request's completion status.
  status_t OpenHCI(uint32 rate) {
    identifier = "com8@" + std::to_string(rate) + "slip";
    transport = new BTTransportSerial_t(&owner, identifier.c_str(), 8, rate, false, true);
    owner.Serve(transport);
    if (transport->OpenStatus() != 0) return transport->OpenStatus();
    BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
    // The fixture keeps the request until it is destroyed, which is after TearDown has dropped the
    // transport, so the transport never holds a freed request.
    requests.emplace_back(request);
    const status_t status = transport->SetProtocol(TranProtocol_t(eBTTP_hci), request, nullptr);
    owner.CommandComplete(request, nullptr, status);
    // A link that can't be set up ends with an error status and stops the wait as well, so the
    // caller sees the reason.
    owner.PumpUntil([&] { return owner.CompletionOf(request) != 1; }, 15000);
    return owner.CompletionOf(request);
  }
  void Command(const Bytes& packet) {
    BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
    requests.emplace_back(request);
    // The packet starts with its opcode. In Three-Wire the type travels in the frame header, not
    // in front of the payload.
    transport->WriteHCICommandPacket(packet.data(), request, false);
  }
  bool WaitForEvent(const Bytes& event) {
    return owner.PumpUntil([&] { return owner.HasEvent(event); }, 10000);
  }

  testenv::BtVirt rig;
  std::unique_ptr<testenv::SimVC> sim;
  RecordingOwner owner;
  BTTransportSerial_t* transport = nullptr;
  std::string identifier;
  std::vector<std::unique_ptr<BTCommandContainer_t>> requests;
};

TEST_F(ThreeWireSimVC, LinkEstablishmentThenResetAndReadBDAddrAnswer) {
  std::string why;
  if (!Start(115200, {}, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(0, OpenHCI(115200));
  EXPECT_TRUE(sim->WaitForJournal("three-wire rx SYNC"));
  EXPECT_TRUE(sim->WaitForJournal("three-wire rx SYNC_RESPONSE"));
  // The byte 1f shows that our full offer, with a window of 7, arrived unharmed.
  EXPECT_TRUE(sim->WaitForJournal("three-wire rx CONFIG 1f"));
  EXPECT_TRUE(sim->WaitForJournal("three-wire tx CONFIG_RESPONSE"));
  Command(B({0x03, 0x0C, 0x00}));
  EXPECT_TRUE(WaitForEvent(B({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00})));
  Command(B({0x09, 0x10, 0x00}));
  // Ten parameter bytes: the command count, opcode 0x1009, status 0 and the six address bytes,
  // lowest first.
  EXPECT_TRUE(WaitForEvent(B({0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0x00, 0x11, 0x5A, 0x00})));
  EXPECT_TRUE(sim->WaitForJournal("rx 115200 cmd 01 09 10 00"));
  // Every frame the simulator sent was taken whole.
  for (const LoggedPacket& p : owner.logged) EXPECT_NE(cBDC_slip_frame_invalid, p.context) << Hex(p.bytes);
}

TEST_F(ThreeWireSimVC, AThousandACLPacketsArriveInOrderThroughDroppedFrames) {
  std::string why;
  if (!Start(921600, {"--three-wire-drop", "50"}, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(0, OpenHCI(921600));
  Command(B({0x02, 0x18, 0x01, 0x01}));  // Write_Loopback_Mode: local loopback
  ASSERT_TRUE(WaitForEvent(B({0x0E, 0x04, 0x01, 0x02, 0x18, 0x00})));
  const int cPackets = 1000;
  for (int i = 0; i < cPackets; i++) {
    const int32 data = 20;
    TransportWriteRequest_t* write = transport->AllocateWriteRequest(
        1 + 4 + data, (uint16)(cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header), nullptr);
    uint8* p = write->Data();
    p[0] = 2;
    p[1] = 0x01;
    p[2] = 0x20;
    p[3] = (uint8)data;
    p[4] = 0;
    for (int32 j = 0; j < data; j++) p[5 + j] = (uint8)(i + j);
    // The packet's number replaces the first two bytes of the pattern. It needs both: 999 is
    // stored as E7 03.
    p[5] = (uint8)(i & 0xFF);
    p[6] = (uint8)(i >> 8);
    // All packets are handed over without waiting for any to return, so the window stays full and
    // the rest queue in the layer.
    transport->WriteACLPacket(write);
  }
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.acl.size() >= (size_t)cPackets; }, 90000))
      << owner.acl.size() << " arrived";
  for (int i = 0; i < cPackets; i++) {
    // Four header bytes and twenty of data. The type byte put in front for sending is gone, so the
    // number written at 5 and 6 is read at 4 and 5.
    ASSERT_EQ(24u, owner.acl[(size_t)i].size());
    // Checking each place against its number catches a lost, a repeated and a swapped packet
    // alike.
    ASSERT_EQ(i, owner.acl[(size_t)i][4] | owner.acl[(size_t)i][5] << 8) << "packet " << i << " in order";
  }
  // Shows that frames really were dropped in both directions; otherwise the test would pass
  // without a single retransmission.
  EXPECT_TRUE(sim->WaitForJournal("three-wire rx drop seq"));
  EXPECT_TRUE(sim->WaitForJournal("three-wire tx drop seq"));
  // Having all packets back is not enough: the last of them must be acknowledged too, with nothing
  // left to send again.
  EXPECT_EQ(0, transport->SlipLayer()->CountUnacknowledged());
}

}  // namespace
