// Locking received SCO audio to its reference and counting the differences.
#include "sco/scocomparator.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "sco/scoteststatus.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {
constexpr int32 c_reference_read = 36;
constexpr int32 c_lock_window = 36;
constexpr int32 c_match_limit = 1536;
constexpr int32 c_estimated_limit = 2560;
constexpr int32 c_min_quiet_threshold = 4608;
constexpr int32 c_max_unlocked_samples = 10000;
constexpr int32 c_min_lock_energy_per_sample = 2560;
// Right after a lost lock every offset up to this many samples either way is
// tried, so a lost or extra run of that length is found as what it is: the
// wide search that follows sees only a few offsets, and those may be wrong
// ones that happen to look alike.
constexpr int32 c_near_offsets = 120;
// In a quiet passage the window grows until it holds enough of the signal to
// tell one offset from another, up to this length.
constexpr int32 c_near_max_window = 360;
// At the end of the test the window may be as short as this.
constexpr int32 c_near_min_final_window = 8;
constexpr int32 c_wide_search_reference = 10 * c_sco_cmp_block_size;

bool EightBit(sample_coding_t c) { return c != eSC_linear_16; }

// Samples of a working buffer are kept as their raw pattern: 16-bit words
// as 0..0xFFFF, bytes as 0..0xFF.
void ReplaceMostNegative(std::vector<int32>& b, sample_coding_t state) {
  const int32 from = EightBit(state) ? 0x80 : 0x8000;
  for (int32& v : b)
    if (v == from) v = from + 1;
}

void MaskBitPosition(std::vector<int32>& b, sample_coding_t state, int32 p) {
  if (state == eSC_linear_16)
    for (int32& v : b) v &= (0xFFFF << p) & 0xFFFF;
  else if (state == eSC_linear_8)
    for (int32& v : b) v &= (0xFF << p) & 0xFF;
}

int32 LinearOf(int32 v, sample_coding_t state) {
  switch (state) {
    case eSC_linear_16:
      return (int16)(uint16)v;
    case eSC_linear_8:
      return (int16)(uint16)(v * 257);
    case eSC_alaw:
      return ALawToLinear((uint8)v);
    case eSC_ulaw:
      return ULawToLinear((uint8)v);
  }
  ASSERT_FAILED("Unhandled sample coding in SCOTestRxComparator_t::LoadReferenceBlocks");
  return 0;
}
}  // namespace

void SCOCompareBlock_t::Fill(const int32* from, int32 n, const SCOPacketTime_t& t, uint32 at) {
  ASSERT_TEXT(n <= c_sco_cmp_block_size, "length <= c_sco_cmp_block_size");
  ASSERT(m_dropped_head_samples == 0);
  for (int32 i = 0; i < n; i++) samples[i] = from[i];
  valid = (uint8)n;
  time = t;
  arrival = at;
}

void SCOCompareBlock_t::DropHead(int32 n) {
  n = std::min<int32>(n, valid);
  m_dropped_head_samples = (uint8)(m_dropped_head_samples + n);
  valid = (uint8)(valid - n);
}

SCOTestRxComparator_t::SCOTestRxComparator_t(SCOComparatorHost_t* host, const SCOComparatorSettings_t& settings)
    : m_host(host), m_settings(settings) {
  BuildG711Tables();
}

SCOTestRxComparator_t::~SCOTestRxComparator_t() = default;

SCOCompareBlock_t* SCOTestRxComparator_t::GetFreeBlock() {
  SCOCompareBlock_t* block;
  if (!m_free_blocks.empty()) {
    block = m_free_blocks.back();
    m_free_blocks.pop_back();
  } else {
    m_all_blocks.push_back(std::make_unique<SCOCompareBlock_t>());
    block = m_all_blocks.back().get();
  }
  block->valid = 0;
  block->m_dropped_head_samples = 0;
  return block;
}

int32 SCOTestRxComparator_t::CountSamples(const List_t& list) {
  int32 n = 0;
  for (const SCOCompareBlock_t* b : list) n += b->ValidSamples();
  return n;
}

int32 SCOTestRxComparator_t::At(const List_t& list, int32 index) {
  for (const SCOCompareBlock_t* b : list) {
    if (index < b->ValidSamples()) return b->Sample(index);
    index -= b->ValidSamples();
  }
  return INT_MIN;
}

int32 SCOTestRxComparator_t::ReferenceAt(int32 index) const {
  const int32 passed = CountSamples(m_passed_reference_blocks);
  return index < passed ? At(m_passed_reference_blocks, index) : At(m_reference_blocks, index - passed);
}

int32 SCOTestRxComparator_t::TakeHead(List_t& list, SCOPacketTime_t* time) {
  SCOCompareBlock_t* b = list.front();
  const int32 v = b->Sample(0);
  if (time != nullptr) *time = b->time;
  b->DropHead(1);
  if (b->ValidSamples() == 0) {
    list.pop_front();
    m_free_blocks.push_back(b);
  }
  return v;
}

void SCOTestRxComparator_t::DropSamples(List_t& list, int32 n) {
  while (n > 0 && !list.empty()) {
    SCOCompareBlock_t* b = list.front();
    const int32 k = std::min(n, b->ValidSamples());
    b->DropHead(k);
    n -= k;
    if (b->ValidSamples() == 0) {
      list.pop_front();
      m_free_blocks.push_back(b);
    }
  }
}

int32 SCOTestRxComparator_t::LoadReferenceBlocks() {
  const SCOComparatorSettings_t& s = m_settings;
  m_read_buffer.assign(c_reference_read * 2, 0);
  const int32 n = m_host->ReadReference(m_read_buffer.data(), c_reference_read);
  if (n <= 0) return n;
  std::vector<int32> b((size_t)n);
  sample_coding_t state = s.tx_coding;
  for (int32 i = 0; i < n; i++)
    b[i] = state == eSC_linear_16 ? ReadUINT16LittleEndian(&m_read_buffer[(size_t)i * 2]) : m_read_buffer[i];
  if (s.tx_format != eSS_twos_complement) ReplaceMostNegative(b, state);
  if (s.tx_bit_position != 0) MaskBitPosition(b, state, s.tx_bit_position);
  // The air coding.
  if (s.air_coding == eAC_ulaw || s.air_coding == eAC_alaw) {
    const bool to_ulaw = s.air_coding == eAC_ulaw;
    for (int32& v : b) {
      if (state == eSC_linear_16 || state == eSC_linear_8) {
        const int32 linear = state == eSC_linear_16 ? v : v * 257;
        v = to_ulaw ? LinearToULaw(linear) : LinearToALaw(linear);
      } else if (state == eSC_alaw && to_ulaw) {
        v = ALawToULaw((uint8)v);
      } else if (state == eSC_ulaw && !to_ulaw) {
        v = ULawToALaw((uint8)v);
      }
    }
    state = to_ulaw ? eSC_ulaw : eSC_alaw;
  } else if (s.air_coding == eAC_transparent && (state == eSC_ulaw || state == eSC_alaw)) {
    for (int32& v : b) v = (uint16)LinearOf(v, state);
    state = eSC_linear_16;
  }
  // The receiver's sample coding.
  const sample_coding_t to = s.rx_coding;
  if (to != state) {
    for (int32& v : b) {
      if (state == eSC_linear_8) {
        v = to == eSC_linear_16 ? v * 257 : to == eSC_ulaw ? LinearToULaw(v * 257) : LinearToALaw(v * 257);
      } else if (state == eSC_alaw || state == eSC_ulaw) {
        const int32 linear = LinearOf(v, state);
        if (to == eSC_linear_16)
          v = (uint16)linear;
        else if (to == eSC_linear_8)
          v = ((uint16)linear) >> 8;
        else
          v = state == eSC_alaw ? ALawToULaw((uint8)v) : ULawToALaw((uint8)v);
      } else if (state == eSC_linear_16) {
        v = to == eSC_linear_8 ? (v & 0xFF) : to == eSC_ulaw ? LinearToULaw(v) : LinearToALaw(v);
      } else {
        ASSERT_FAILED("Unhandled sample coding in SCOTestRxComparator_t::LoadReferenceBlocks");
      }
    }
    state = to;
  }
  if (s.rx_format != eSS_twos_complement) ReplaceMostNegative(b, state);
  if (s.rx_bit_position != 0) MaskBitPosition(b, state, s.rx_bit_position);
  for (int32& v : b) v = LinearOf(v, state);
  for (int32 i = 0; i < n; i += c_sco_cmp_block_size) {
    SCOCompareBlock_t* block = GetFreeBlock();
    block->Fill(&b[i], std::min<int32>(c_sco_cmp_block_size, n - i), SCOPacketTime_t(), 0);
    m_reference_blocks.push_back(block);
  }
  return n;
}

status_t SCOTestRxComparator_t::LoadMoreReference(bool initial) {
  while (m_reference_blocks.size() < 8) {
    const int32 n = LoadReferenceBlocks();
    if (n < 0) return n;
    if (n == 0) return initial && m_reference_blocks.size() < 6 ? eSTAT_sco_reference_nondescript : 0;
    if (initial) {
      int64 sum = 0;
      int32 count = 0;
      for (const SCOCompareBlock_t* b : m_reference_blocks)
        for (int32 i = 0; i < b->ValidSamples(); i++, count++) sum += abs(b->Sample(i));
      m_quiet_threshold = std::max<int32>(count ? (int32)(sum / count / 3) : 0, c_min_quiet_threshold);
      while (!m_reference_blocks.empty()) {
        const SCOCompareBlock_t* head = m_reference_blocks.front();
        int64 head_sum = 0;
        for (int32 i = 0; i < head->ValidSamples(); i++) head_sum += abs(head->Sample(i));
        if (head->ValidSamples() && head_sum / head->ValidSamples() > m_quiet_threshold) break;
        m_passed_reference_blocks.push_back(m_reference_blocks.front());
        m_reference_blocks.pop_front();
      }
    }
  }
  return 1;
}

void SCOTestRxComparator_t::PackDataBufferIntoCompareBlocks(const uint8* payload, int32 count,
                                                            const SCOPacketTime_t& time) {
  const SCOComparatorSettings_t& s = m_settings;
  const bool linear = s.rx_coding == eSC_linear_16 || s.rx_coding == eSC_linear_8;
  const int32 p = linear ? s.rx_bit_position : 0;
  std::vector<int32> values((size_t)count);
  for (int32 i = 0; i < count; i++) {
    int32 v;
    if (s.rx_coding == eSC_linear_16) {
      const uint16 word = (uint16)(ReadUINT16LittleEndian(payload + 2 * i) << p);
      v = s.rx_format == eSS_unsigned ? (int32)word - 0x8000 : (int16)word;
    } else {
      v = (int8)payload[i];
      if (p != 0) {
        v = (int16)(uint16)(v << p);
        if (s.rx_coding == eSC_linear_8 && (v & 0x80)) v = (int16)(uint16)(v | 0xFF00);
      }
    }
    if (v < 0 && s.rx_format == eSS_ones_complement) v += 1;
    // Sign-magnitude of a byte keeps its magnitude in the low 7 bits.
    if (v < 0 && s.rx_format == eSS_sign_magnitude) v = -(v & (s.rx_coding == eSC_linear_16 ? 0x7FFF : 0x7F));
    if (s.rx_coding == eSC_alaw)
      v = ALawToLinear((uint8)v);
    else if (s.rx_coding == eSC_ulaw)
      v = ULawToLinear((uint8)v);
    else if (!linear)
      ASSERT_FAILED("Unhandled sample coding in PackDataBufferIntoCompareBlocks");
    values[i] = v;
  }
  const uint32 now = m_host->NowMs();
  for (int32 i = 0; i < count; i += c_sco_cmp_block_size) {
    SCOCompareBlock_t* block = GetFreeBlock();
    block->Fill(&values[i], std::min<int32>(c_sco_cmp_block_size, count - i), time, now);
    m_rx_blocks.push_back(block);
  }
}

status_t SCOTestRxComparator_t::AddReceivedSamples(const uint8* payload, int32 count, const SCOPacketTime_t& time) {
  if (count <= 0) return 0;
  PackDataBufferIntoCompareBlocks(payload, count, time);
  return Process();
}

status_t SCOTestRxComparator_t::Process() {
  while (!m_rx_blocks.empty()) {
    if (m_stream_locked_to_ref) {
      const status_t status = CompareLocked(m_gave_up);
      if (status < 0) return status;
      if (status == 1) return 0;
      if (status == 2) return 2;
      continue;
    }
    status_t status = FindLock(false);
    if (status < 0) return status;
    if (m_stream_locked_to_ref) continue;
    if (m_near_search_pending) return 0;
    int32 r = CountSamples(m_rx_blocks);
    const int32 p = (int32)(m_passed_reference_blocks.size() + m_reference_blocks.size()) * c_sco_cmp_block_size;
    if (m_searching_for_start) {
      while (!m_rx_blocks.empty() && r - m_rx_blocks.front()->ValidSamples() > p + 108) {
        const int32 n = m_rx_blocks.front()->ValidSamples();
        m_free_blocks.push_back(m_rx_blocks.front());
        m_rx_blocks.pop_front();
        r -= n;
        m_rx_already_checked_sample_index = std::max(-1, m_rx_already_checked_sample_index - n);
      }
      return 0;
    }
    if (r > c_max_unlocked_samples) {
      LogBlockEvent("Reference data lock lost", m_rx_blocks.front()->time);
      return eSTAT_sco_reference_lock_lost;
    }
    if (r <= p * 5 / 4) return 0;
    const int32 target = r * 5 / 4;
    int32 passed = (int32)m_passed_reference_blocks.size() * c_sco_cmp_block_size;
    bool gave_up = false;
    while (passed < target) {
      if (m_reference_blocks.empty()) {
        status = LoadMoreReference(false);
        if (status < 0) return status;
        if (m_reference_blocks.empty()) {
          LogBlockEvent("Ran out of reference data without sample lock", m_rx_blocks.front()->time);
          while (!m_passed_reference_blocks.empty()) {
            m_reference_blocks.push_front(m_passed_reference_blocks.back());
            m_passed_reference_blocks.pop_back();
          }
          m_stream_locked_to_ref = true;
          m_rx_already_checked_sample_index = -1;
          m_gave_up = true;
          gave_up = true;
          break;
        }
      }
      passed += m_reference_blocks.front()->ValidSamples();
      m_passed_reference_blocks.push_back(m_reference_blocks.front());
      m_reference_blocks.pop_front();
    }
    if (gave_up) continue;
    m_rx_already_checked_sample_index = r;
    return 0;
  }
  return 0;
}

status_t SCOTestRxComparator_t::FindLock(bool final_search) {
  if (m_near_search_pending) {
    const status_t status = FindNearLock(final_search);
    if (status < 0) return status;
    if (status == 1 || m_stream_locked_to_ref) return 0;
  }
  if (m_reference_blocks.size() < 3) {
    const status_t status = LoadMoreReference(false);
    if (status < 0) return status;
    if (m_reference_blocks.size() < 3) {
      if (m_searching_for_start) return eSTAT_sco_reference_nondescript;
      final_search = true;
    }
  }
  const int32 b = CountSamples(m_passed_reference_blocks);
  // The wide search looks no further ahead than the reference is usually
  // loaded (fewer than eight blocks and one read of three more), though the
  // search after a lost lock may have loaded more.
  const int32 c = std::min(CountSamples(m_reference_blocks), c_wide_search_reference);
  const int32 r = CountSamples(m_rx_blocks);
  ASSERT(m_rx_already_checked_sample_index <= r);
  if (!final_search && (r < b + c + 12 || r < 96)) return 0;
  int32 skip = 0;
  if (m_searching_for_start) {
    int32 quiet = 0;
    for (const SCOCompareBlock_t* block : m_rx_blocks) {
      int64 sum = 0;
      bool all_floor = true;
      for (int32 i = 0; i < block->ValidSamples(); i++) {
        sum += abs(block->Sample(i));
        all_floor = all_floor && block->Sample(i) == -5504;
      }
      if (block->ValidSamples() && (all_floor || sum / block->ValidSamples() <= m_quiet_threshold))
        quiet += block->ValidSamples();
    }
    if (quiet >= r - 96) return 0;
    skip = std::max({b, quiet / 2, r - (3 * c + b)});
  }
  skip = std::max(skip, m_rx_already_checked_sample_index);
  const int32 w = std::min(c_lock_window, c / 2);
  if (w <= 0) return 0;
  // Flat copies for the search; the lists stay as they are.
  m_ref_scratch.clear();
  for (const SCOCompareBlock_t* block : m_reference_blocks)
    for (int32 i = 0; i < block->ValidSamples(); i++) m_ref_scratch.push_back(block->Sample(i));
  m_rx_scratch.clear();
  for (const SCOCompareBlock_t* block : m_rx_blocks)
    for (int32 i = 0; i < block->ValidSamples(); i++) m_rx_scratch.push_back(block->Sample(i));
  int64 best_error = final_search ? INT_MAX : (int64)w * c_match_limit;
  int32 best_r = -1, best_x = -1;
  for (int32 rp = 0; rp <= c - w - 1 && best_error > 0; rp += c_sco_cmp_block_size) {
    for (int32 x = skip; x <= r - w - 1 && best_error > 0; x++) {
      int64 error = 0, energy = 0;
      int32 i = 0;
      for (; i < w && error < best_error; i++) {
        const int32 ref = m_ref_scratch[(size_t)(rp + i)];
        error += abs(ref - m_rx_scratch[(size_t)(x + i)]);
        energy += abs(ref);
      }
      if (i < w || error >= best_error) continue;
      if (error < energy / 4 && energy >= (int64)w * c_min_lock_energy_per_sample) {
        best_error = error;
        best_r = rp;
        best_x = x;
      }
    }
  }
  if (best_r < 0) {
    m_rx_already_checked_sample_index = std::max(-1, r - w);
    return 0;
  }
  int32 ref_pos = b + best_r;
  if (best_error > 0) {
    const status_t status = RefineLock(&ref_pos, best_x, w, best_error);
    if (status < 0) return status;
  }
  ApplyLock(ref_pos, best_x, w);
  return 0;
}

status_t SCOTestRxComparator_t::RefineLock(int32* ref_pos, int32 rx_pos, int32 w, int64 error) {
  // The search above tries the reference only at block starts and only so
  // far ahead: a window that merely looks alike can win when the true
  // position lies between or beyond them. A nearby position that fits the
  // same received window better is taken instead.
  int32 ref_total = CountSamples(m_passed_reference_blocks) + CountSamples(m_reference_blocks);
  while (ref_total < *ref_pos + c_near_offsets + w) {
    const int32 n = LoadReferenceBlocks();
    if (n < 0) return n;
    if (n == 0) break;
    ref_total += n;
  }
  FlattenReference(ref_total);
  FlattenReceived(rx_pos + w);
  const int32* rx = &m_rx_scratch[(size_t)rx_pos];
  const int32 from = std::max(-c_near_offsets, -*ref_pos), to = std::min(c_near_offsets, ref_total - w - *ref_pos);
  int32 best = *ref_pos;
  for (int32 shift = from; shift <= to && error > 0; shift++) {
    const int32* ref = &m_ref_scratch[(size_t)(*ref_pos + shift)];
    int64 e = 0;
    for (int32 i = 0; i < w && e < error; i++) e += abs(ref[i] - rx[i]);
    if (e < error) {
      error = e;
      best = *ref_pos + shift;
    }
  }
  *ref_pos = best;
  return 0;
}

void SCOTestRxComparator_t::FlattenReference(int32 limit) {
  m_ref_scratch.clear();
  for (const List_t* list : {&m_passed_reference_blocks, &m_reference_blocks})
    for (const SCOCompareBlock_t* block : *list)
      for (int32 i = 0; i < block->ValidSamples() && (int32)m_ref_scratch.size() < limit; i++)
        m_ref_scratch.push_back(block->Sample(i));
}

void SCOTestRxComparator_t::FlattenReceived(int32 limit) {
  m_rx_scratch.clear();
  for (const SCOCompareBlock_t* block : m_rx_blocks)
    for (int32 i = 0; i < block->ValidSamples() && (int32)m_rx_scratch.size() < limit; i++)
      m_rx_scratch.push_back(block->Sample(i));
}

status_t SCOTestRxComparator_t::PrepareNearSearch(bool final_search, int32 insert_limit, NearSearch_t* search) {
  // Both heads are where the streams parted: a lost run puts the reference
  // ahead by its length, an extra run the received stream.
  int32 ref_total = CountSamples(m_passed_reference_blocks) + CountSamples(m_reference_blocks);
  while (ref_total < c_near_offsets + c_near_max_window) {
    const int32 n = LoadReferenceBlocks();
    if (n < 0) return n;
    if (n == 0) break;
    ref_total += n;
  }
  const int32 r = CountSamples(m_rx_blocks);
  if (!final_search && r < c_near_offsets + c_lock_window) return 1;
  // What is left at the end of the test may be shorter than a window.
  const int32 min_window = final_search ? c_near_min_final_window : c_lock_window;
  search->max_inserted = std::clamp(r - min_window, 0, insert_limit);
  search->max_dropped = std::clamp(ref_total - min_window, 0, c_near_offsets);
  search->window = std::min({c_near_max_window, r - search->max_inserted, ref_total - search->max_dropped});
  if (search->window < min_window) return 2;
  // Only the received side can still grow: the reference is short of a
  // full window only when it is exhausted.
  search->can_grow =
      !final_search && search->window < c_near_max_window && search->window < ref_total - search->max_dropped;
  FlattenReference(search->max_dropped + search->window);
  FlattenReceived(search->max_inserted + search->window);
  return 0;
}

bool SCOTestRxComparator_t::NearOffsetError(int32 offset, int32 window, int64 error_limit, int64* error_out,
                                            bool* distinct, bool* matching) const {
  const int32* ref = &m_ref_scratch[(size_t)std::max(0, offset)];
  const int32* rx = &m_rx_scratch[(size_t)std::max(0, -offset)];
  // As in the lock check, only exact pairs confirm an offset on an exact
  // coding; at least half the pairs of the window must.
  const int32 confirm_limit = Estimated() ? c_match_limit : 0;
  int64 error = 0, energy = 0;
  int32 confirming = 0, i = 0;
  for (; i < window && error < error_limit; i++) {
    const int32 delta = abs(ref[i] - rx[i]);
    error += delta;
    energy += abs(ref[i]);
    if (delta <= confirm_limit) confirming++;
  }
  *error_out = error;
  if (i < window || error >= error_limit) return false;
  const int64 min_energy = (int64)std::min(window, c_lock_window) * c_min_lock_energy_per_sample;
  *matching = 2 * confirming >= window;
  *distinct = energy >= min_energy && error < energy / 4 && (Estimated() || *matching);
  return true;
}

bool SCOTestRxComparator_t::BestNearOffset(const NearSearch_t& search, int64 error_limit, bool skip_zero,
                                           int32* best_offset) const {
  // The offset that fits best must also fit distinctly; one that only stands
  // out from the others because the right one is quiet is no lock.
  bool distinct = false;
  // The smaller offset first, so an equal error keeps the smaller run.
  for (int32 k = skip_zero ? 1 : 0; k <= 2 * c_near_offsets && error_limit > 0; k++) {
    const int32 offset = k % 2 ? (k + 1) / 2 : -(k / 2);
    if (offset > search.max_dropped || -offset > search.max_inserted) continue;
    int64 error;
    bool this_distinct = false, matching = false;
    if (!NearOffsetError(offset, search.window, error_limit, &error, &this_distinct, &matching)) continue;
    error_limit = error;
    *best_offset = offset;
    // Going on without a shift needs no proof that the pairs stand out from
    // the others, only that they match as the lock check wants them to: a
    // quiet passage under an estimate's differences, or a burst of changed
    // samples, is no lost or extra run.
    distinct = this_distinct || (offset == 0 && matching);
  }
  return distinct;
}

status_t SCOTestRxComparator_t::FindNearLock(bool final_search) {
  // At the end of the test a short remainder leaves little room for a
  // window once the longest extra runs are allowed for: shorter ones are
  // tried with the longer window that leaves.
  for (int32 insert_limit = c_near_offsets;; insert_limit /= 2) {
    NearSearch_t search;
    const status_t status = PrepareNearSearch(final_search, insert_limit, &search);
    if (status < 0 || status == 1) return status;
    int32 offset = 0;
    if (status == 0 && BestNearOffset(search, (int64)search.window * c_match_limit, false, &offset)) {
      ApplyLock(std::max(0, offset), std::max(0, -offset), search.window);
      return 0;
    }
    // A longer window may still tell the offsets apart in a quiet passage.
    if (status == 0 && search.can_grow) return 1;
    if (!final_search || insert_limit == 0) break;
  }
  m_near_search_pending = false;
  return 0;
}

status_t SCOTestRxComparator_t::CheckNearOffsets(bool final_pass) {
  // Where differences are estimated, a stream shifted by a few samples can
  // stay within the match limit for a while; it has parted from the
  // reference when another offset fits the coming pairs far better.
  NearSearch_t search;
  const status_t status = PrepareNearSearch(final_pass, c_near_offsets, &search);
  if (status < 0 || status == 1) return status;
  if (status == 2) return 0;
  int64 error = 0;
  bool fits = false, matching = false;
  NearOffsetError(0, search.window, std::numeric_limits<int64>::max(), &error, &fits, &matching);
  int32 offset = 0;
  if (BestNearOffset(search, error / 2, true, &offset)) return 2;
  // Neither this offset nor another one fits yet (a quiet passage): a
  // longer window may tell.
  if (!fits && search.can_grow) return 1;
  // A run lost or added in the first third of the window would have shown.
  m_near_check_skip = search.window / 3;
  return 0;
}

bool SCOTestRxComparator_t::IsSampleError(int32 delta) const {
  return Estimated() ? delta > c_estimated_limit : delta != 0;
}

int32 SCOTestRxComparator_t::BestSplit(int32 ref_pos, int32 rx_pos) {
  // The pairs before the lock point lie on either side of the lost or extra
  // run: before it they pair without the shift, after it with the shift.
  // The split that leaves the fewest errors wins, the earliest on a tie.
  const int32 before = std::min(ref_pos, rx_pos);
  const int32 shift = abs(ref_pos - rx_pos);
  if (before == 0 || shift == 0) return 0;
  FlattenReference(ref_pos);
  FlattenReceived(rx_pos);
  const int32 ref_shift = ref_pos > rx_pos ? shift : 0;
  const int32 rx_shift = shift - ref_shift;
  auto Shifted = [&](int32 i) {
    return IsSampleError(abs(m_rx_scratch[(size_t)(i + rx_shift)] - m_ref_scratch[(size_t)(i + ref_shift)])) ? 1 : 0;
  };
  auto Unshifted = [&](int32 i) {
    return IsSampleError(abs(m_rx_scratch[(size_t)i] - m_ref_scratch[(size_t)i])) ? 1 : 0;
  };
  int32 errors = 0;
  for (int32 i = 0; i < before; i++) errors += Shifted(i);
  int32 best_errors = errors, best_split = 0;
  for (int32 k = 0; k < before; k++) {
    errors += Unshifted(k) - Shifted(k);
    if (errors < best_errors) {
      best_errors = errors;
      best_split = k + 1;
    }
  }
  return best_split;
}

bool SCOTestRxComparator_t::AccountHeadPair() {
  List_t& ref_list = m_passed_reference_blocks.empty() ? m_reference_blocks : m_passed_reference_blocks;
  if (ref_list.empty() || m_rx_blocks.empty()) return false;
  const int32 ref = TakeHead(ref_list, nullptr);
  SCOPacketTime_t time;
  const int32 rx = TakeHead(m_rx_blocks, &time);
  AccountSample(Estimated(), abs(rx - ref), abs(ref), time);
  return true;
}

void SCOTestRxComparator_t::ApplyLock(int32 ref_pos, int32 rx_pos, int32 window) {
  m_rx_already_checked_sample_index = -1;
  m_stream_locked_to_ref = true;
  m_near_search_pending = false;
  m_near_check_skip = 0;
  const int32 split = BestSplit(ref_pos, rx_pos);
  // Received samples ahead of the reference at the first lock are the
  // lead-in before the reference began, and are not counted; unless the
  // reference had begun before them.
  const bool lead_in = m_searching_for_start && split == 0;
  ASSERT(!m_rx_blocks.empty());
  const uint32 lock_arrival = m_rx_blocks.front()->arrival;
  for (int32 i = 0; i < split; i++) AccountHeadPair();
  ref_pos -= split;
  rx_pos -= split;
  if (rx_pos > ref_pos) {
    const int32 n = rx_pos - ref_pos;
    if (!lead_in) {
      m_inserted_samples += (uint64)n;
      m_insertion_events++;
      char text[48];
      snprintf(text, sizeof text, "%d sample insertion", n);
      LogBlockEvent(text, m_rx_blocks.front()->time);
    }
    DropSamples(m_rx_blocks, n);
    rx_pos = ref_pos;
  } else if (ref_pos > rx_pos) {
    const int32 n = ref_pos - rx_pos;
    m_dropped_samples += (uint64)n;
    m_dropout_events++;
    char text[48];
    snprintf(text, sizeof text, "%d sample dropout", n);
    LogBlockEvent(text, m_rx_blocks.front()->time);
    const int32 from_passed = std::min(n, CountSamples(m_passed_reference_blocks));
    DropSamples(m_passed_reference_blocks, from_passed);
    DropSamples(m_reference_blocks, n - from_passed);
    ref_pos = rx_pos;
  }
  if (m_searching_for_start) {
    m_searching_for_start = false;
    ASSERT(!m_rx_blocks.empty());
    m_lock_time = split > 0 ? lock_arrival : m_rx_blocks.front()->arrival;
    m_host->ReceiverLocked();
  }
  ASSERT(ref_pos == rx_pos);
  for (int32 i = 0; i < rx_pos + window; i++)
    if (!AccountHeadPair()) break;
}

status_t SCOTestRxComparator_t::CompareLocked(bool gave_up, bool final_pass) {
  ASSERT(m_stream_locked_to_ref);
  while (!m_rx_blocks.empty()) {
    if (m_reference_blocks.size() < 3) {
      const status_t status = LoadMoreReference(false);
      if (status < 0) return status;
      if (m_reference_blocks.empty() && m_passed_reference_blocks.empty()) return 2;
    }
    List_t& ref_list = m_passed_reference_blocks.empty() ? m_reference_blocks : m_passed_reference_blocks;
    const int32 rx = m_rx_blocks.front()->Sample(0);
    const int32 ref = ref_list.front()->Sample(0);
    const int32 delta = abs(rx - ref);
    const bool forced = gave_up || m_passed_reference_blocks.size() + m_reference_blocks.size() < 3;
    // Every pair that would count as an error first checks the lock: on an
    // exact coding a received sample that lands within the match limit of
    // the wrong reference sample (the first one after a dropout, the first
    // one of an insertion) is a lost lock, not a sample error. Only exact
    // pairs confirm the lock there too: in a quiet passage a shifted stream
    // stays within the match limit of the reference.
    const int32 check_above = Estimated() ? c_match_limit : 0;
    if (delta > check_above && !forced) {
      const int32 ref_total = CountSamples(m_passed_reference_blocks) + CountSamples(m_reference_blocks);
      const int32 rx_total = CountSamples(m_rx_blocks);
      int32 matching = 0, checked = 0;
      for (int32 i = 1; i <= 10; i++) {
        if (i >= ref_total) break;
        if (i >= rx_total) {
          // At the end of the test the pairs that arrived decide.
          if (!final_pass) return 1;
          break;
        }
        checked++;
        if (abs(At(m_rx_blocks, i) - ReferenceAt(i)) <= check_above) matching++;
      }
      const int32 needed = final_pass ? std::min(5, (checked + 1) / 2) : 5;
      int32 parted = matching < needed ? 2 : 0;
      // Only a pair that would count as an error asks, and not again while
      // the pairs just found to fit best without a shift are passing.
      if (parted == 0 && Estimated() && IsSampleError(delta) && m_near_check_skip == 0) {
        parted = CheckNearOffsets(final_pass);
        if (parted < 0 || parted == 1) return parted;
      }
      if (parted == 2) {
        m_stream_locked_to_ref = false;
        m_near_search_pending = true;
        return 0;
      }
    }
    SCOPacketTime_t time;
    TakeHead(m_rx_blocks, &time);
    TakeHead(ref_list, nullptr);
    AccountSample(Estimated(), delta, abs(ref), time);
    if (m_near_check_skip > 0) m_near_check_skip--;
  }
  return 0;
}

void SCOTestRxComparator_t::AccountSample(bool estimated, int32 delta, int32 ref_amplitude,
                                          const SCOPacketTime_t& time) {
  const bool error = estimated ? delta > c_estimated_limit : delta != 0;
  if (error) {
    m_sample_errors++;
    if (!(time == m_last_error_log_time)) {
      LogBlockEvent("Sample error(s)", time);
      m_last_error_log_time = time;
    }
  }
  ASSERT(delta <= 0x0000FFFF);
  ASSERT(ref_amplitude <= 0x00008000);
  m_sum_sample_differences += (uint64)delta;
  m_sum_reference_amplitudes += (uint64)ref_amplitude;
  m_samples_compared++;
}

void SCOTestRxComparator_t::LogBlockEvent(const char* text, const SCOPacketTime_t& t) {
  char line[128];
  snprintf(line, sizeof line, "%s in SCO block at %d:%02d:%02d.%03d", text, t.hour, t.minute, t.second,
           (int)(t.microseconds / 1000));
  m_host->LogInfo(line);
}

status_t SCOTestRxComparator_t::Finish() {
  if (m_searching_for_start) return 0;
  // What is left keeps the lock checks of the running test, judged on what
  // has arrived, as long as the lock is found again near where it was lost;
  // otherwise the rest is compared as it falls.
  bool forced = m_gave_up;
  while (!m_rx_blocks.empty()) {
    if (!m_stream_locked_to_ref) {
      status_t status = m_near_search_pending ? FindNearLock(true) : 0;
      if (status < 0) return status;
      if (!m_stream_locked_to_ref) {
        status = FindLock(true);
        if (status < 0) return status;
        m_stream_locked_to_ref = true;
        m_rx_already_checked_sample_index = -1;
        forced = true;
      }
    }
    const status_t status = CompareLocked(forced, true);
    if (status < 0) return status;
    // 2: the reference is exhausted (nothing waits for more data now).
    if (status != 0) break;
  }
  return 0;
}

uint64 SCOTestRxComparator_t::SamplesReceived() const { return m_samples_compared + (uint64)CountSamples(m_rx_blocks); }

void SCOTestRxComparator_t::FillReport(SCORxTestStatus_t* report) const {
  report->SetSamplesReceived(m_samples_compared + m_inserted_samples);
  if (m_samples_compared == 0) return;
  const double mean_delta = (double)m_sum_sample_differences / (double)m_samples_compared;
  const double mean_amplitude = (double)m_sum_reference_amplitudes / (double)m_samples_compared;
  if (mean_amplitude < 0.00001) return;
  report->SetErrorCountsValid(true);
  report->SetErrorsEstimated(Estimated());
  report->SetSampleErrors(m_sample_errors);
  report->SetDroppedSamples(m_dropped_samples);
  report->SetDroppedBlocks(m_dropout_events);
  report->SetInsertedSamples(m_inserted_samples);
  report->SetInsertedBlocks(m_insertion_events);
  const double average = 10000.0 * mean_delta / mean_amplitude;
  report->SetAverageErrorPercentX100(average < 0.5 ? 0 : average > 9999.5 ? 10000 : (uint16)average);
}
