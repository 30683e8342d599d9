// Flattening of the SCO test status records, and their named values in the
// packet log.
#include "sco/scoteststatus.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "btprotocol/bttransportpacket.h"
#include "throughputtests/throughputteststatus.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/usererrorsupport.h"

namespace {

// Writes the high half first, so the eight bytes are big-endian as a whole: 0x0000000100000002
// goes out as 00 00 00 01 00 00 00 02. Returns the position after them, which lets the callers
// chain fields.
uint8* Put64(uint8* p, uint64 v) {
  WriteUINT32BigEndian(p, (uint32)(v >> 32));
  WriteUINT32BigEndian(p + 4, (uint32)v);
  return p + 8;
}

const uint8* Get64(const uint8* p, uint64* v) {
  *v = ((uint64)ReadUINT32BigEndian(p) << 32) | ReadUINT32BigEndian(p + 4);
  return p + 8;
}

}  // namespace

// The fields lie at offsets 0, 4, 6, 10 and 11, and 4 + 2 + 4 + 1 + 4 bytes make 15.
// UnflattenCommon must use the same offsets.
uint8* SCOTestStatus_t::FlattenCommon(uint8* p) const {
  WriteUINT32BigEndian(p, (uint32)m_status);
  WriteUINT16BigEndian(p + 4, m_connection_handle);
  WriteUINT32BigEndian(p + 6, m_bandwidth);
  p[10] = m_test_in_progress ? 1 : 0;
  WriteUINT32BigEndian(p + 11, m_elapsed_time_ms);
  return p + c_scot_status_flatten_buffer_size;
}

const uint8* SCOTestStatus_t::UnflattenCommon(const uint8* p) {
  m_status = (status_t)ReadUINT32BigEndian(p);
  m_connection_handle = ReadUINT16BigEndian(p + 4);
  m_bandwidth = ReadUINT32BigEndian(p + 6);
  m_test_in_progress = p[10] != 0;
  m_elapsed_time_ms = ReadUINT32BigEndian(p + 11);
  return p + c_scot_status_flatten_buffer_size;
}

// The common 15 bytes and three 64-bit counts make 39. For the delayed writes samples come before
// blocks, and Unflatten reads them in that order.
void SCOTxTestStatus_t::Flatten(uint8* buffer) const {
  uint8* p = FlattenCommon(buffer);
  p = Put64(p, m_samples_sent);
  p = Put64(p, m_delayed_writes_samples);
  p = Put64(p, m_delayed_writes_blocks);
  // Checks the layout against the constant only after the bytes are written, so the caller must
  // have supplied the full buffer beforehand.
  ASSERT_TEXT(p - buffer == c_scot_tx_status_flatten_buffer_size, "c_scot_tx_status_flatten_buffer_size");
}

void SCOTxTestStatus_t::Unflatten(const uint8* bytes) {
  const uint8* p = UnflattenCommon(bytes);
  p = Get64(p, &m_samples_sent);
  p = Get64(p, &m_delayed_writes_samples);
  p = Get64(p, &m_delayed_writes_blocks);
  ASSERT_TEXT(p - bytes == c_scot_tx_status_flatten_buffer_size, "c_scot_tx_status_flatten_buffer_size");
}

// 15 common bytes, 8 for the samples, 2 flags, five 64-bit counts and a 16-bit average make 67. A
// field added here needs the same place in Unflatten and a larger size constant.
void SCORxTestStatus_t::Flatten(uint8* buffer) const {
  uint8* p = FlattenCommon(buffer);
  p = Put64(p, m_samples_received);
  *p++ = m_error_counts_valid ? 1 : 0;
  *p++ = m_errors_estimated ? 1 : 0;
  p = Put64(p, m_sample_errors);
  p = Put64(p, m_dropped_samples);
  p = Put64(p, m_dropped_blocks);
  p = Put64(p, m_inserted_samples);
  p = Put64(p, m_inserted_blocks);
  WriteUINT16BigEndian(p, m_average_error);
  p += 2;
  ASSERT_TEXT(p - buffer == c_scot_rx_status_flatten_buffer_size, "c_scot_rx_status_flatten_buffer_size");
}

// Reads 67 bytes without knowing the length, so callers have to compare the size first.
void SCORxTestStatus_t::Unflatten(const uint8* bytes) {
  const uint8* p = UnflattenCommon(bytes);
  p = Get64(p, &m_samples_received);
  m_error_counts_valid = *p++ != 0;
  m_errors_estimated = *p++ != 0;
  p = Get64(p, &m_sample_errors);
  p = Get64(p, &m_dropped_samples);
  p = Get64(p, &m_dropped_blocks);
  p = Get64(p, &m_inserted_samples);
  p = Get64(p, &m_inserted_blocks);
  m_average_error = ReadUINT16BigEndian(p);
  p += 2;
  ASSERT_TEXT(p - bytes == c_scot_rx_status_flatten_buffer_size, "c_scot_rx_status_flatten_buffer_size");
}

namespace {

// Returns a pointer into text, not a copy. A temporary built inside a call's argument list lives
// until that call ends, so the result may be used there but not stored.
const char* TextIf(bool render, const std::string& text) { return render ? text.c_str() : nullptr; }

std::string Samples(uint64 n) {
  char text[80];
  snprintf(text, sizeof text, "%" PRId64 " (0x%" PRIX64 ") samples", (int64)n, n);
  return text;
}

std::string SamplesAndBlocks(uint64 samples, uint64 blocks) {
  char text[80];
  snprintf(text, sizeof text, "%" PRId64 " (0x%" PRIX64 ") samples, %" PRId64 " (0x%" PRIX64 ") blocks", (int64)samples,
           samples, (int64)blocks, blocks);
  return text;
}

// The status is listed only when it is not 0, so a good record starts with its handle. With render
// off the same values are still put out in the same order, but the texts are null.
void DecodeSCOCommonStatus(BTPacketDecoder_t* d, const SCOTestStatus_t& r, bool render) {
  if (r.Status() != 0) {
    std::string text;
    if (render) GetStatusText(nullptr, r.Status(), text);
    d->OutputNamedValue("Status", 0, false, false, TextIf(render, text), nullptr);
  }
  d->OutputNamedValue("Connection handle", r.ConnectionHandle(), true, false, nullptr, nullptr);
  d->OutputNamedValue("Test in progress", 0, false, false, render ? (r.TestInProgress() ? "true" : "false") : nullptr,
                      nullptr);
}

void DecodeSCOElapsedTime(BTPacketDecoder_t* d, const SCOTestStatus_t& r, bool render) {
  d->OutputNamedValue("Elapsed time", 0, false, false, TextIf(render, FormatElapsedTime(r.ElapsedTime_ms())), nullptr);
}

status_t DecodeSCOTxResults(BTPacketDecoder_t* d, const uint8* bytes, int32 size, bool render) {
  // The size must match exactly because Unflatten takes it for granted. After a mismatch nothing
  // has been put out.
  if (size != c_scot_tx_status_flatten_buffer_size) return eSTAT_data_length_mismatch;
  SCOTxTestStatus_t r;
  r.Unflatten(bytes);
  DecodeSCOCommonStatus(d, r, render);
  d->OutputNamedValue("Samples sent", 0, false, false, TextIf(render, Samples(r.SamplesSent())), nullptr);
  DecodeSCOElapsedTime(d, r, render);
  d->OutputNamedValue("Delayed writes", 0, false, false,
                      TextIf(render, SamplesAndBlocks(r.DelayedWritesSamples(), r.DelayedWritesBlocks())), nullptr);
  return 0;
}

status_t DecodeSCORxResults(BTPacketDecoder_t* d, const uint8* bytes, int32 size, bool render) {
  if (size != c_scot_rx_status_flatten_buffer_size) return eSTAT_data_length_mismatch;
  SCORxTestStatus_t r;
  r.Unflatten(bytes);
  DecodeSCOCommonStatus(d, r, render);
  d->OutputNamedValue("Samples received", 0, false, false, TextIf(render, Samples(r.SamplesReceived())), nullptr);
  DecodeSCOElapsedTime(d, r, render);
  // Without valid counts the listing ends here, since the numbers in the error fields then mean
  // nothing.
  if (!r.ErrorCountsValid()) return 0;
  const char* estimated = r.ErrorsEstimated() ? "estimated" : nullptr;
  d->OutputNamedValue("Sample errors", 0, false, false, TextIf(render, Samples(r.SampleErrors())), estimated);
  d->OutputNamedValue("Dropouts", 0, false, false,
                      TextIf(render, SamplesAndBlocks(r.DroppedSamples(), r.DroppedBlocks())), estimated);
  d->OutputNamedValue("Insertions", 0, false, false,
                      TextIf(render, SamplesAndBlocks(r.InsertedSamples(), r.InsertedBlocks())), estimated);
  if (r.ErrorsEstimated()) {
    char text[32];
    // The value is in hundredths of a percent: 1234 gives 12.34% and 5 gives 0.05%, where %02d
    // supplies the zero.
    snprintf(text, sizeof text, "%d.%02d%%", r.AverageErrorPercentX100() / 100, r.AverageErrorPercentX100() % 100);
    d->OutputNamedValue("Average error", 0, false, false, render ? text : nullptr, nullptr);
  }
  return 0;
}

// Whatever is not the transmit context is decoded as receive. That holds because
// InstallSCOTestDecoders registers this function for these two contexts alone.
status_t Decode(BTPacketDecoder_t* decoder, uint16 data_context, const uint8* bytes, int32 size, bool render) {
  if (data_context == cBDC_sco_tx_results) return DecodeSCOTxResults(decoder, bytes, size, render);
  return DecodeSCORxResults(decoder, bytes, size, render);
}

}  // namespace

void InstallSCOTestDecoders() {
  SetTestResultsDecoder(cBDC_sco_tx_results, Decode);
  SetTestResultsDecoder(cBDC_sco_rx_results, Decode);
}
