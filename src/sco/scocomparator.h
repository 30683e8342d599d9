#pragma once
// The receive test's comparison of received audio with its reference: the
// reference is turned into what the receiving controller should deliver
// (through the transmitter's coding, the air coding and the receiver's
// coding), the received stream is locked to it, and both are walked sample by
// sample counting sample errors, dropouts and insertions.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sco/scosamples.h"
#include "win32support/supportdefs.h"

class SCORxTestStatus_t;

enum : int32 {
  c_sco_cmp_block_size = 12
};

// The local time of the SCO packet samples came in.
struct SCOPacketTime_t {
  uint8 hour = 0;
  uint8 minute = 0;
  uint8 second = 0;
  uint32 microseconds = 0;
  bool operator==(const SCOPacketTime_t& o) const {
    return hour == o.hour && minute == o.minute && second == o.second && microseconds == o.microseconds;
  }
};

// The voice settings the comparison works with: the transmitter's input
// coding and those of the receiving link.
struct SCOComparatorSettings_t {
  sample_coding_t tx_coding = eSC_linear_16;
  sign_system_t tx_format = eSS_twos_complement;
  int32 tx_bit_position = 0;
  sample_coding_t rx_coding = eSC_linear_16;
  sign_system_t rx_format = eSS_twos_complement;
  int32 rx_bit_position = 0;
  air_coding_t air_coding = eAC_cvsd;
};

// What the comparator needs of its receive test.
class SCOComparatorHost_t {
 public:
  virtual ~SCOComparatorHost_t() = default;
  // The next reference samples in the transmitter's input coding at the
  // link's receive rate (16-bit little-endian words or bytes): the count read
  // (0 when the reference is exhausted) or a negative status.
  virtual int32 ReadReference(uint8* destination, int32 wanted) = 0;
  // One information line in the packet log of the link's transport.
  virtual void LogInfo(const std::string& line) = 0;
  // The receiver has locked to the reference for the first time.
  virtual void ReceiverLocked() = 0;
  // Milliseconds on the process clock.
  virtual uint32 NowMs() = 0;
};

struct SCOCompareBlock_t {
  int32 ValidSamples() const { return valid; }
  int32 Sample(int32 i) const { return samples[m_dropped_head_samples + i]; }
  void Fill(const int32* from, int32 n, const SCOPacketTime_t& t, uint32 at);
  void DropHead(int32 n);

  int32 samples[c_sco_cmp_block_size] = {};
  uint8 valid = 0;
  uint8 m_dropped_head_samples = 0;
  SCOPacketTime_t time;
  uint32 arrival = 0;
};

class SCOTestRxComparator_t {
 public:
  SCOTestRxComparator_t(SCOComparatorHost_t* host, const SCOComparatorSettings_t& settings);
  ~SCOTestRxComparator_t();
  SCOTestRxComparator_t(const SCOTestRxComparator_t&) = delete;
  SCOTestRxComparator_t& operator=(const SCOTestRxComparator_t&) = delete;

  // 1 when at least 8 blocks are loaded, 0 when the reference is exhausted,
  // eSTAT_sco_reference_nondescript, or the reader's failure.
  status_t LoadMoreReference(bool initial);
  // One received payload of count samples in the link's coding: 0, 2 when the
  // reference is exhausted, or a failure.
  status_t AddReceivedSamples(const uint8* payload, int32 count, const SCOPacketTime_t& time);
  // Accounts what is left at the end of the test; returns a failure or 0.
  status_t Finish();
  void FillReport(SCORxTestStatus_t* report) const;

  bool AnyCompared() const { return m_samples_compared != 0; }
  bool AnyDropped() const { return m_dropped_samples != 0; }
  bool AnyInserted() const { return m_inserted_samples != 0; }
  uint32 LockTime() const { return m_lock_time; }
  uint64 SamplesReceived() const;

  uint64 SampleErrors() const { return m_sample_errors; }
  uint64 DroppedSamples() const { return m_dropped_samples; }
  uint64 DropoutEvents() const { return m_dropout_events; }
  uint64 InsertedSamples() const { return m_inserted_samples; }
  uint64 InsertionEvents() const { return m_insertion_events; }
  uint64 SamplesCompared() const { return m_samples_compared; }
  bool Locked() const { return m_stream_locked_to_ref; }

 private:
  typedef std::deque<SCOCompareBlock_t*> List_t;

  SCOCompareBlock_t* GetFreeBlock();
  static int32 CountSamples(const List_t& list);
  static int32 At(const List_t& list, int32 index);
  // Takes the head sample of a list (emptied blocks to the free list).
  int32 TakeHead(List_t& list, SCOPacketTime_t* time);
  void DropSamples(List_t& list, int32 n);
  int32 ReferenceAt(int32 index) const;

  int32 LoadReferenceBlocks();
  void PackDataBufferIntoCompareBlocks(const uint8* payload, int32 count, const SCOPacketTime_t& time);
  status_t Process();
  status_t FindLock(bool final_search);
  // The search right after a lost lock, around the point where the streams
  // parted: 1 when it is still waiting for data, 0 otherwise, or a failure.
  status_t FindNearLock(bool final_search);
  struct NearSearch_t {
    int32 window = 0;
    int32 max_dropped = 0;
    int32 max_inserted = 0;
    bool can_grow = false;
  };
  // Loads the reference and copies both streams for a search around their
  // heads, allowing extra runs up to insert_limit: 0 when ready, 1 when more
  // received data is needed first, 2 when too little is left for one window,
  // or a failure.
  status_t PrepareNearSearch(bool final_search, int32 insert_limit, NearSearch_t* search);
  // The error of the pairs at the offset (lost samples positive, extra ones
  // negative): false when it reaches error_limit; distinct tells whether
  // they fit well enough and the window is loud enough to lock on, matching
  // whether half of them match as the lock check wants.
  bool NearOffsetError(int32 offset, int32 window, int64 error_limit, int64* error, bool* distinct,
                       bool* matching) const;
  bool BestNearOffset(const NearSearch_t& search, int64 error_limit, bool skip_zero, int32* best_offset) const;
  // While locked: 2 when another offset fits the coming pairs far better,
  // 1 when more received data is needed first, 0 otherwise, or a failure.
  status_t CheckNearOffsets(bool final_pass);
  // Moves a lock found by the wide search to the nearby reference position
  // that fits its received window best.
  status_t RefineLock(int32* ref_pos, int32 rx_pos, int32 window, int64 error);
  // Locks with the reference sample ref_pos (counted from the head of the
  // passed reference) opposite the received sample rx_pos, and accounts the
  // pairs up to rx_pos + window.
  void ApplyLock(int32 ref_pos, int32 rx_pos, int32 window);
  // Where, among the pairs before the lock, the lost or extra run lies.
  int32 BestSplit(int32 ref_pos, int32 rx_pos);
  bool IsSampleError(int32 delta) const;
  // Accounts the head pair of the two streams; false when either is empty.
  bool AccountHeadPair();
  // The first limit samples of the reference stream (passed reference
  // first) and of the received stream, into the scratch buffers.
  void FlattenReference(int32 limit);
  void FlattenReceived(int32 limit);
  // final_pass: the end of the test, no more data comes.
  status_t CompareLocked(bool gave_up, bool final_pass = false);
  void AccountSample(bool estimated, int32 delta, int32 ref_amplitude, const SCOPacketTime_t& time);
  void LogBlockEvent(const char* text, const SCOPacketTime_t& time);
  bool Estimated() const { return m_settings.air_coding == eAC_cvsd; }

  SCOComparatorHost_t* m_host;
  SCOComparatorSettings_t m_settings;
  std::vector<std::unique_ptr<SCOCompareBlock_t>> m_all_blocks;
  std::vector<SCOCompareBlock_t*> m_free_blocks;
  List_t m_passed_reference_blocks;
  List_t m_reference_blocks;
  List_t m_rx_blocks;
  bool m_stream_locked_to_ref = false;
  bool m_searching_for_start = true;
  bool m_gave_up = false;
  // The lock was lost and the heads of both streams are where they parted.
  bool m_near_search_pending = false;
  // Pairs still to pass before the next check for a better offset.
  int32 m_near_check_skip = 0;
  uint32 m_lock_time = 0;
  int32 m_quiet_threshold = 0x1200;
  int32 m_rx_already_checked_sample_index = -1;
  uint64 m_sample_errors = 0;
  uint64 m_sum_sample_differences = 0;
  uint64 m_sum_reference_amplitudes = 0;
  uint64 m_samples_compared = 0;
  uint64 m_dropped_samples = 0;
  uint64 m_dropout_events = 0;
  uint64 m_inserted_samples = 0;
  uint64 m_insertion_events = 0;
  SCOPacketTime_t m_last_error_log_time;
  std::vector<uint8> m_read_buffer;
  std::vector<int32> m_ref_scratch;
  std::vector<int32> m_rx_scratch;
};
