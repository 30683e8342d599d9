// The throughput test status records in the packet log.
#include "throughputtests/throughputtestdecoder.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "btprotocol/bttransportpacket.h"
#include "throughputtests/throughputteststatus.h"
#include "win32support/usererrorsupport.h"

namespace {

// Turns flattened transmit and receive status records into named values for the packet log. Both
// decoders check the size, unflatten the record and emit the common fields, their own byte counts
// and then the timing; the receive decoder adds error and delay figures. The render flag changes
// only the text handed over, which becomes null when it is off, while the sequence of output calls
// depends on the record alone.
const char* TextIf(bool render, const std::string& text) { return render ? text.c_str() : nullptr; }

// Hours are not padded, the other parts are: 9, 5, 7 and 42 give "9:05:07.042" followed by the
// suffix.
std::string TimeText(const ThroughputTestTime_t& t, const char* suffix) {
  char text[48];
  snprintf(text, sizeof text, "%d:%02d:%02d.%03d%s", t.hour, t.minute, t.second, t.millisecond, suffix);
  return text;
}

// Shows a count in decimal and hexadecimal, so 255 reads "255 (0xFF)".
std::string CountText(uint64 count) {
  char text[64];
  snprintf(text, sizeof text, "%" PRId64 " (0x%" PRIX64 ")", (int64)count, count);
  return text;
}

void DecodeCommon(BTPacketDecoder_t* d, const ThroughputTestStatus_t& r, bool render) {
  d->OutputNamedValue("Connection_Handle", r.ConnectionHandle(), true, false, nullptr, nullptr);
  // A zero status gets no line at all, so a Status line in the log means the record carries a
  // nonzero one.
  if (r.Status() != 0) {
    std::string text;
    // The status text is looked up only when it will be shown; otherwise the string stays empty
    // and TextIf passes null.
    if (render) GetStatusText(nullptr, r.Status(), text);
    d->OutputNamedValue("Status", 0, false, false, TextIf(render, text), nullptr);
  }
  d->OutputNamedValue("Test in progress", 0, false, false, render ? (r.TestInProgress() ? "true" : "false") : nullptr,
                      nullptr);
}

void DecodeTiming(BTPacketDecoder_t* d, const ThroughputTestStatus_t& r, bool render) {
  // The formatted string is a temporary that lives until the end of the whole call, so the pointer
  // from TextIf is valid only during it. The same holds for the calls below that format in place.
  d->OutputNamedValue("Elapsed time", 0, false, false, TextIf(render, FormatElapsedTime(r.ElapsedTime_ms())), nullptr);
  // Average and current throughput appear together under one check, while minimum and maximum have
  // their own, because a record can lack them until enough rates were collected.
  if (r.HasAverageThroughput()) {
    d->OutputNamedValue("Average throughput", 0, false, false, TextIf(render, FormatSpeed(r.AverageThroughput())),
                        nullptr);
    d->OutputNamedValue("Current throughput", 0, false, false, TextIf(render, FormatSpeed(r.CurrentThroughput())),
                        nullptr);
  }
  if (r.HasMinMaxThroughput()) {
    d->OutputNamedValue("Min", 0, false, false, TextIf(render, FormatSpeed(r.MinThroughput())), nullptr);
    d->OutputNamedValue("Max", 0, false, false, TextIf(render, FormatSpeed(r.MaxThroughput())), nullptr);
  }
  if (r.HasFirstByteTime())
    d->OutputNamedValue("First byte time", 0, false, false, TextIf(render, TimeText(r.FirstByteTime(), "")), nullptr);
  if (r.HasLastByteTime())
    d->OutputNamedValue("Last byte time", 0, false, false,
                        TextIf(render, TimeText(r.LastByteTime(), r.TestComplete() ? "" : " (not complete)")), nullptr);
}

// Any context other than transmit results is taken as receive results, which suffices because it
// is registered for just those two. Registering it for a third context would need another branch
// here.
status_t Decode(BTPacketDecoder_t* decoder, uint16 data_context, const uint8* bytes, int32 size, bool render) {
  if (data_context == cBDC_throughput_tx_results) return DecodeThroughputTxResults(decoder, bytes, size, render);
  return DecodeThroughputRxResults(decoder, bytes, size, render);
}

}  // namespace

status_t DecodeThroughputTxResults(BTPacketDecoder_t* d, const uint8* bytes, int32 size, bool render) {
  // Unflatten is given no length, so the exact size has to be established before it reads the
  // bytes. A mismatch returns before anything is output.
  if (size != c_tpt_tx_status_flatten_buffer_size) return eSTAT_data_length_mismatch;
  ThroughputTxTestStatus_t r;
  r.Unflatten(bytes);
  DecodeCommon(d, r, render);
  d->OutputNamedValue("Enqueued", 0, false, false, TextIf(render, FormatByteCount((int64)r.BytesEnqueued())), nullptr);
  d->OutputNamedValue("Sent", 0, false, false, TextIf(render, FormatByteCount((int64)r.BytesSent())), nullptr);
  DecodeTiming(d, r, render);
  return 0;
}

status_t DecodeThroughputRxResults(BTPacketDecoder_t* d, const uint8* bytes, int32 size, bool render) {
  if (size != c_tpt_rx_status_flatten_buffer_size) return eSTAT_data_length_mismatch;
  ThroughputRxTestStatus_t r;
  r.Unflatten(bytes);
  DecodeCommon(d, r, render);
  d->OutputNamedValue("Received", 0, false, false, TextIf(render, FormatByteCount((int64)r.BytesReceived())), nullptr);
  DecodeTiming(d, r, render);
  d->OutputNamedValue("Bit errors", 0, false, false, TextIf(render, CountText(r.BitErrors())), nullptr);
  d->OutputNamedValue("Dropped bytes", 0, false, false, TextIf(render, CountText(r.DroppedBytes())), nullptr);
  // A count of 0xFFFFFFFF suppresses the delay lines altogether. Zero shows the count alone, and a
  // higher count adds the average and maximum in milliseconds.
  if (r.DelayedPackets() != 0xFFFFFFFF) {
    d->OutputNamedValue("Delayed packets", r.DelayedPackets(), true, false, nullptr, nullptr);
    if (r.DelayedPackets() != 0) {
      d->OutputNamedValue("Average delay", r.AverageDelay(), true, false, nullptr, "ms");
      d->OutputNamedValue("Maximum delay", r.MaximumDelay(), true, false, nullptr, "ms");
    }
  }
  return 0;
}

void InstallThroughputTestDecoders() {
  SetTestResultsDecoder(cBDC_throughput_tx_results, Decode);
  SetTestResultsDecoder(cBDC_throughput_rx_results, Decode);
}
