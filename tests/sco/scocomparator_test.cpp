// The reference comparator: locking to the reference, and counting sample
// errors, dropouts and insertions in received streams built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sco/scocomparator.h"
#include "sco/scoteststatus.h"
#include "win32support/byteorder.h"

namespace {

// Noise loud enough never to look like a quiet lead-in.
std::vector<int16> Noise(size_t n, uint32 seed = 12345) {
  std::vector<int16> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    int32 s = (int32)((seed >> 8) % 40001) - 20000;
    if (s > -3000 && s < 3000) s = s < 0 ? s - 6000 : s + 6000;
    v[i] = (int16)s;
  }
  return v;
}

class Host : public SCOComparatorHost_t {
 public:
  explicit Host(std::vector<int16> reference) : m_reference(std::move(reference)) {}
  int32 ReadReference(uint8* destination, int32 wanted) override {
    int32 n = 0;
    for (; n < wanted && m_position < m_reference.size(); n++, m_position++)
      WriteUINT16LittleEndian(destination + 2 * n, (uint16)m_reference[m_position]);
    return n;
  }
  void LogInfo(const std::string& line) override { lines.push_back(line); }
  void ReceiverLocked() override { locked++; }
  uint32 NowMs() override { return 77; }
  bool Logged(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
  int locked = 0;

 private:
  std::vector<int16> m_reference;
  size_t m_position = 0;
};

struct FeedResult {
  status_t load;
  status_t last;
  status_t finish;
};

// Feeds the received stream in 60-sample packets of linear 16-bit words.
FeedResult Feed(SCOTestRxComparator_t& cmp, const std::vector<int16>& rx) {
  FeedResult run{cmp.LoadMoreReference(true), 0, 0};
  if (run.load < 0) return run;
  SCOPacketTime_t time{10, 20, 30, 0};
  for (size_t i = 0; i < rx.size(); i += 60) {
    const size_t n = std::min<size_t>(60, rx.size() - i);
    std::vector<uint8> payload(n * 2);
    for (size_t k = 0; k < n; k++) WriteUINT16LittleEndian(&payload[2 * k], (uint16)rx[i + k]);
    time.microseconds += 7500;
    run.last = cmp.AddReceivedSamples(payload.data(), (int32)n, time);
    if (run.last < 0) return run;
  }
  run.finish = cmp.Finish();
  return run;
}

SCOComparatorSettings_t Linear(air_coding_t air = eAC_transparent) {
  SCOComparatorSettings_t s;
  s.air_coding = air;
  return s;
}

TEST(SCOComparator, StreamsWithFaultsAreCountedAfterTheLock) {
  const std::vector<int16> ref = Noise(6000);
  struct Case {
    const char* name;
    std::vector<int16> rx;
    air_coding_t air;
    uint64 errors, dropped, dropouts, inserted, insertions;
    const char* logged;
  };
  auto Cut = [&](size_t from, size_t to) { return std::vector<int16>(ref.begin() + from, ref.begin() + to); };
  auto Join = [](std::vector<int16> a, const std::vector<int16>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<int16> corrupted = Cut(0, 4000);
  corrupted[2000] = (int16)(corrupted[2000] > 0 ? corrupted[2000] - 9000 : corrupted[2000] + 9000);
  std::vector<int16> small = Cut(0, 4000);
  for (size_t i = 0; i < small.size(); i += 3) small[i] = (int16)(small[i] + (small[i] > 0 ? -2560 : 2560));
  const std::vector<Case> cases = {
      {"identical", Cut(0, 4000), eAC_transparent, 0, 0, 0, 0, 0, nullptr},
      {"starts 10 samples in", Cut(10, 4000), eAC_transparent, 0, 10, 1, 0, 0,
       "10 sample dropout in SCO block at 10:20:30.007"},
      {"50 samples before the reference", Join(Noise(50, 999), Cut(0, 4000)), eAC_transparent, 0, 0, 0, 0, 0, nullptr},
      {"one corrupted sample", corrupted, eAC_transparent, 1, 0, 0, 0, 0, "Sample error(s) in SCO block"},
      {"one corrupted sample, CVSD", corrupted, eAC_cvsd, 1, 0, 0, 0, 0, "Sample error(s)"},
      {"differences of 2560 with CVSD", small, eAC_cvsd, 0, 0, 0, 0, 0, nullptr},
      {"30 samples lost", Join(Cut(0, 2000), Cut(2030, 4000)), eAC_transparent, 0, 30, 1, 0, 0, "30 sample dropout"},
      {"20 samples inserted", Join(Join(Cut(0, 2000), Noise(20, 4242)), Cut(2000, 4000)), eAC_transparent, 0, 0, 0, 20,
       1, "20 sample insertion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(ref);
    SCOTestRxComparator_t cmp(&host, Linear(c.air));
    const FeedResult run = Feed(cmp, c.rx);
    ASSERT_EQ(run.load, 1);
    EXPECT_EQ(run.last, 0);
    EXPECT_EQ(run.finish, 0);
    EXPECT_EQ(host.locked, 1);
    EXPECT_EQ(cmp.SampleErrors(), c.errors);
    EXPECT_EQ(cmp.DroppedSamples(), c.dropped);
    EXPECT_EQ(cmp.DropoutEvents(), c.dropouts);
    EXPECT_EQ(cmp.InsertedSamples(), c.inserted);
    EXPECT_EQ(cmp.InsertionEvents(), c.insertions);
    // Every received sample is accounted, except a lead-in before the reference began.
    const uint64 lead_in = std::string(c.name).find("before the reference") != std::string::npos ? 50 : 0;
    EXPECT_EQ(cmp.SamplesCompared() + c.inserted + lead_in, c.rx.size());
    if (c.logged != nullptr) {
      EXPECT_TRUE(host.Logged(c.logged)) << (host.lines.empty() ? "" : host.lines[0]);
    }
    SCORxTestStatus_t report;
    cmp.FillReport(&report);
    EXPECT_TRUE(report.ErrorCountsValid());
    EXPECT_EQ(report.ErrorsEstimated(), c.air == eAC_cvsd);
    EXPECT_EQ(report.SampleErrors(), c.errors);
    EXPECT_EQ(report.DroppedSamples(), c.dropped);
    EXPECT_EQ(report.InsertedBlocks(), c.insertions);
    EXPECT_LE(report.AverageErrorPercentX100(), 10000);
    EXPECT_EQ(report.SamplesReceived(), cmp.SamplesCompared() + c.inserted);
  }
}

// On an exact coding, a received sample that lands near the wrong reference
// sample is no sample error when the lock turns out to be lost: the first
// sample after a dropout, or the first of an insertion, that happens to lie
// within the match limit (1536) of the reference sample it meets. A small
// difference on a sample that keeps the lock is still one error.
TEST(SCOComparator, ANearMissAtADropoutOrInsertionIsNoSampleError) {
  std::vector<int16> ref = Noise(6000);
  // The reference sample after the gap lies 700 from the first lost one.
  ref[2030] = (int16)(ref[2000] + (ref[2000] > 0 ? -700 : 700));
  auto Cut = [&](size_t from, size_t to) { return std::vector<int16>(ref.begin() + from, ref.begin() + to); };
  auto Join = [](std::vector<int16> a, const std::vector<int16>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<int16> junk = Noise(20, 4242);
  junk[0] = (int16)(ref[2000] + (ref[2000] > 0 ? -700 : 700));
  std::vector<int16> nudged = Cut(0, 4000);
  nudged[2000] = (int16)(nudged[2000] + 100);
  struct Case {
    const char* name;
    std::vector<int16> rx;
    uint64 errors, dropped, inserted;
  } cases[] = {
      {"30 samples lost, the next one close", Join(Cut(0, 2000), Cut(2030, 4000)), 0, 30, 0},
      {"20 samples inserted, the first one close", Join(Join(Cut(0, 2000), junk), Cut(2000, 4000)), 0, 0, 20},
      {"one sample off by 100", nudged, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(ref);
    SCOTestRxComparator_t cmp(&host, Linear(eAC_transparent));
    const FeedResult run = Feed(cmp, c.rx);
    ASSERT_EQ(run.load, 1);
    EXPECT_EQ(run.finish, 0);
    EXPECT_EQ(cmp.SampleErrors(), c.errors);
    EXPECT_EQ(cmp.DroppedSamples(), c.dropped);
    EXPECT_EQ(cmp.InsertedSamples(), c.inserted);
    EXPECT_EQ(cmp.SamplesCompared() + c.inserted, c.rx.size());
  }
}

// Noise over a tone whose pitch and loudness keep changing, at 8000 samples a
// second: its loudness sinks to a quiet passage around 0.6 s, where the tone
// is about as loud as the noise.
std::vector<int16> TestTone(size_t n) {
  std::vector<int16> v(n);
  double phase = 0.0;
  uint32 noise = 12345;
  for (size_t i = 0; i < n; i++) {
    const double t = (double)i / 8000;
    phase += 2 * M_PI * (1500.0 + 1500.0 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t))) / 8000;
    noise = noise * 1103515245u + 12345u;
    const double level = 6000.0 + 5000.0 * std::sin(2 * M_PI * 1.3 * t);
    v[i] = (int16)((int32)(level * std::sin(phase)) + (int32)((noise >> 16) % 3000) - 1500);
  }
  return v;
}

// A dropout or an insertion is counted as what it is wherever it falls, also
// in the quiet passage, where a shifted stream still lies within the match
// limit of the reference: on an exact coding only exact pairs confirm a lock,
// and no sample is an error. CVSD's estimated errors are not counted here.
TEST(SCOComparator, ADropoutOrInsertionInAQuietPassageIsCountedAsSuch) {
  BuildG711Tables();
  const std::vector<int16> ref = TestTone(12000);
  auto Cut = [&](size_t from, size_t to) { return std::vector<int16>(ref.begin() + from, ref.begin() + to); };
  auto Join = [](std::vector<int16> a, const std::vector<int16>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<int16> rx;
    uint64 dropped, inserted;
  };
  const std::vector<Case> cases = {
      {"40 dropped at 0.6 s", Join(Cut(0, 4800), Cut(4840, 12000)), 40, 0},
      {"40 dropped at 0.575 s", Join(Cut(0, 4600), Cut(4640, 12000)), 40, 0},
      {"40 dropped at 0.375 s", Join(Cut(0, 3000), Cut(3040, 12000)), 40, 0},
      {"30 inserted at 0.6 s", Join(Join(Cut(0, 4800), Noise(30, 4242)), Cut(4800, 12000)), 0, 30},
      {"30 quiet ones inserted at 0.575 s",
       Join(Join(Cut(0, 4600), std::vector<int16>(ref.begin() + 4570, ref.begin() + 4600)), Cut(4600, 12000)), 0, 30},
  };
  for (const Case& c : cases) {
    for (air_coding_t air : {eAC_transparent, eAC_ulaw, eAC_cvsd}) {
      SCOPED_TRACE(std::string(c.name) + (air == eAC_cvsd ? ", CVSD" : air == eAC_ulaw ? ", u-law" : ", transparent"));
      // What a clean u-law air link delivers of the stream.
      std::vector<int16> rx = c.rx;
      if (air == eAC_ulaw)
        for (int16& v : rx) v = ULawToLinear(LinearToULaw(v));
      Host host(ref);
      SCOTestRxComparator_t cmp(&host, Linear(air));
      const FeedResult run = Feed(cmp, rx);
      ASSERT_EQ(run.load, 1);
      EXPECT_EQ(run.finish, 0);
      if (air != eAC_cvsd) {
        EXPECT_EQ(cmp.SampleErrors(), 0u);
      }
      EXPECT_EQ(cmp.DroppedSamples(), c.dropped);
      EXPECT_EQ(cmp.DropoutEvents(), c.dropped ? 1u : 0u);
      EXPECT_EQ(cmp.InsertedSamples(), c.inserted);
      EXPECT_EQ(cmp.InsertionEvents(), c.inserted ? 1u : 0u);
      EXPECT_EQ(cmp.SamplesCompared() + c.inserted, c.rx.size());
    }
  }
}

TEST(SCOComparator, AReferenceTooShortOrTooQuietIsNondescript) {
  struct Case {
    const char* name;
    std::vector<int16> ref;
    status_t status;
  };
  const std::vector<Case> cases = {
      {"60 samples: five blocks", Noise(60), eSTAT_sco_reference_nondescript},
      {"61 samples: six blocks", Noise(61), 0},
      {"below 4608 throughout", std::vector<int16>(2000, 4000), eSTAT_sco_reference_nondescript},
      {"empty", {}, eSTAT_sco_reference_nondescript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.ref);
    SCOTestRxComparator_t cmp(&host, Linear());
    EXPECT_EQ(cmp.LoadMoreReference(true), c.status);
  }
}

TEST(SCOComparator, SilenceAfterTheLockLosesItAndFailsAfter10000Samples) {
  const std::vector<int16> ref = Noise(40000);
  std::vector<int16> rx(ref.begin(), ref.begin() + 1000);
  rx.resize(rx.size() + 12000, 0);
  Host host(ref);
  SCOTestRxComparator_t cmp(&host, Linear());
  const FeedResult run = Feed(cmp, rx);
  EXPECT_EQ(run.last, eSTAT_sco_reference_lock_lost);
  EXPECT_TRUE(host.Logged("Reference data lock lost in SCO block"));
  EXPECT_FALSE(cmp.Locked());
}

// A-law on the air with A-law at the receiver: the reference goes through the
// same law tables, so a clean link still compares exactly.
TEST(SCOComparator, ALawLinksCompareThroughTheLawTables) {
  const std::vector<int16> ref = Noise(3000);
  SCOComparatorSettings_t s;
  s.air_coding = eAC_alaw;
  s.rx_coding = eSC_alaw;
  Host host(ref);
  SCOTestRxComparator_t cmp(&host, s);
  ASSERT_EQ(cmp.LoadMoreReference(true), 1);
  SCOPacketTime_t time{};
  std::vector<uint8> payload;
  for (int16 v : ref) payload.push_back(LinearToALaw(v));
  for (size_t i = 0; i + 30 <= 2400; i += 30) ASSERT_EQ(cmp.AddReceivedSamples(&payload[i], 30, time), 0);
  ASSERT_EQ(cmp.Finish(), 0);
  EXPECT_GT(cmp.SamplesCompared(), 2000u);
  EXPECT_EQ(cmp.SampleErrors(), 0u);
  EXPECT_EQ(cmp.DroppedSamples() + cmp.InsertedSamples(), 0u);
}

// A pure 440 Hz tone: nearly the same again every 18 samples.
std::vector<int16> PureTone(size_t n) {
  std::vector<int16> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (int16)(10000 * std::sin(2 * M_PI * 440.0 * (double)i / 8000));
  return v;
}

// The test reads its compare file again and again.
std::vector<int16> Twice(const std::vector<int16>& v) {
  std::vector<int16> twice = v;
  twice.insert(twice.end(), v.begin(), v.end());
  return twice;
}

// What a clean air link of the coding delivers of a linear stream, and, for
// CVSD, up to `estimate` off as an estimate is.
std::vector<int16> OverTheAir(std::vector<int16> rx, air_coding_t air, int32 estimate = 0) {
  uint32 seed = 99;
  for (int16& v : rx) {
    if (air == eAC_ulaw) v = ULawToLinear(LinearToULaw(v));
    if (air == eAC_alaw) v = ALawToLinear(LinearToALaw(v));
    if (air == eAC_cvsd && estimate != 0) {
      seed = seed * 1103515245u + 12345u;
      v = (int16)std::clamp<int32>(v + (int32)((seed >> 8) % (uint32)(2 * estimate + 1)) - estimate, -32768, 32767);
    }
  }
  return rx;
}

const char* AirName(air_coding_t air) {
  return air == eAC_cvsd ? "CVSD" : air == eAC_ulaw ? "u-law" : air == eAC_alaw ? "A-law" : "transparent";
}

// A 12000-sample stream (1.5 s at 8000 samples a second) with one fault at
// `position`: `length` samples lost, or (negative) as many added.
enum class Added {
  kNone,
  kNoise,
  kRepeat
};
std::vector<int16> WithOneFault(const std::vector<int16>& ref, size_t position, int32 length, Added added) {
  std::vector<int16> rx(ref.begin(), ref.begin() + (long)position);
  if (added == Added::kNone) {
    rx.insert(rx.end(), ref.begin() + (long)position + length, ref.end());
    return rx;
  }
  const size_t n = (size_t)-length;
  // Samples from elsewhere, or the ones just before again (a packet sent twice).
  const std::vector<int16> extra =
      added == Added::kNoise ? Noise(n, 4242 + (uint32)position)
                             : std::vector<int16>(ref.begin() + (long)(position - n), ref.begin() + (long)position);
  rx.insert(rx.end(), extra.begin(), extra.end());
  rx.insert(rx.end(), ref.begin() + (long)position, ref.end());
  return rx;
}

struct OneFaultCase {
  size_t position;
  int32 length;  // lost; negative: added
  Added added;
  air_coding_t air;
  int32 estimate;
};

void ExpectOneFault(const std::vector<int16>& ref, const OneFaultCase& c) {
  const std::vector<int16> rx = OverTheAir(WithOneFault(ref, c.position, c.length, c.added), c.air, c.estimate);
  Host host(Twice(ref));
  SCOTestRxComparator_t cmp(&host, Linear(c.air));
  const FeedResult run = Feed(cmp, rx);
  ASSERT_EQ(run.load, 1);
  EXPECT_EQ(run.last, 0);
  EXPECT_EQ(run.finish, 0);
  EXPECT_EQ(host.locked, 1);
  const uint64 lost = c.length > 0 ? (uint64)c.length : 0, extra = c.length < 0 ? (uint64)-c.length : 0;
  EXPECT_EQ(cmp.DroppedSamples(), lost);
  EXPECT_EQ(cmp.DropoutEvents(), lost ? 1u : 0u);
  EXPECT_EQ(cmp.InsertedSamples(), extra);
  EXPECT_EQ(cmp.InsertionEvents(), extra ? 1u : 0u);
  EXPECT_LE(cmp.SampleErrors(), 10u);
  EXPECT_EQ(cmp.SamplesCompared() + cmp.InsertedSamples(), rx.size());
  const std::string event = std::to_string(c.length > 0 ? c.length : -c.length) +
                            (c.length > 0 ? " sample dropout in SCO block" : " sample insertion in SCO block");
  EXPECT_TRUE(host.Logged(event)) << (host.lines.empty() ? "" : host.lines[0]);
}

// After a lost lock the lock is looked for around the point where the
// streams parted first: one lost run anywhere in the stream is one dropout of
// its length, on every air coding, in the tone and in a pure tone that looks
// alike every 18 samples. Positions: before the first lock (40), on block and
// packet boundaries (120, 2520), just after one (2521), in the quiet passage
// (4800), mid-block (6005), and close to the end (11880, the last run of 64
// leaving 56 samples after it).
TEST(SCOComparator, OneDropoutAnywhereIsOneDropoutOfItsLength) {
  BuildG711Tables();
  const std::vector<std::pair<const char*, std::vector<int16>>> signals = {{"tone", TestTone(12000)},
                                                                           {"pure tone", PureTone(12000)}};
  for (const auto& [signal, ref] : signals)
    for (air_coding_t air : {eAC_transparent, eAC_ulaw, eAC_alaw, eAC_cvsd})
      for (int32 length : {1, 40, 64})
        for (size_t position : {40, 120, 197, 2520, 2521, 4800, 6005, 11880}) {
          SCOPED_TRACE(std::string(signal) + ", " + AirName(air) + ": " + std::to_string(length) + " lost at " +
                       std::to_string(position));
          ExpectOneFault(ref, {position, length, Added::kNone, air, 0});
        }
}

// The neighbour case: one added run, of noise or of the samples just before
// it again, is one insertion of its length.
TEST(SCOComparator, OneAddedRunAnywhereIsOneInsertionOfItsLength) {
  BuildG711Tables();
  const std::vector<int16> ref = TestTone(12000);
  for (Added added : {Added::kNoise, Added::kRepeat})
    for (air_coding_t air : {eAC_transparent, eAC_ulaw, eAC_alaw, eAC_cvsd})
      for (int32 length : {1, 40, 64})
        for (size_t position : {70, 120, 2520, 2521, 4800, 6005, 11880}) {
          SCOPED_TRACE(std::string(added == Added::kNoise ? "noise" : "repeat") + ", " + AirName(air) + ": " +
                       std::to_string(length) + " added at " + std::to_string(position));
          ExpectOneFault(ref, {position, -length, added, air, 0});
        }
}

// With CVSD's estimates, which differ from the reference by up to 800 here,
// a fault in a loud stretch is still one event of its length; and a clean
// stream shows no error and no event on any coding, the tone also when its
// estimates differ by up to 2000. (Under such differences the pure tone
// looks much the same one period away.)
TEST(SCOComparator, EstimatesFindTheFaultAndACleanStreamShowsNone) {
  BuildG711Tables();
  const std::vector<int16> ref = TestTone(12000);
  for (int32 length : {1, 40, 64, -1, -40, -64})
    for (size_t position : {2520, 6005}) {
      SCOPED_TRACE("CVSD, estimates within 800: " + std::to_string(length) + " at " + std::to_string(position));
      ExpectOneFault(ref, {position, length, length < 0 ? Added::kNoise : Added::kNone, eAC_cvsd, 800});
    }
  struct Clean {
    air_coding_t air;
    int32 estimate;
  };
  for (const Clean& c :
       {Clean{eAC_transparent, 0}, Clean{eAC_ulaw, 0}, Clean{eAC_alaw, 0}, Clean{eAC_cvsd, 0}, Clean{eAC_cvsd, 2000}})
    for (bool pure : {false, true}) {
      if (pure && c.estimate != 0) continue;
      SCOPED_TRACE(std::string("clean ") + (pure ? "pure tone, " : "tone, ") + AirName(c.air) + " within " +
                   std::to_string(c.estimate));
      const std::vector<int16> signal = pure ? PureTone(12000) : TestTone(12000);
      const std::vector<int16> rx = OverTheAir(signal, c.air, c.estimate);
      Host host(Twice(signal));
      SCOTestRxComparator_t cmp(&host, Linear(c.air));
      const FeedResult run = Feed(cmp, rx);
      ASSERT_EQ(run.load, 1);
      EXPECT_EQ(run.finish, 0);
      EXPECT_EQ(cmp.SampleErrors(), 0u);
      EXPECT_EQ(cmp.DropoutEvents() + cmp.InsertionEvents(), 0u);
      EXPECT_EQ(cmp.SamplesCompared(), rx.size());
    }
}

}  // namespace
