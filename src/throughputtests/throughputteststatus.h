#pragma once
// The status record of an ACL throughput test: a common part and a transmit
// or receive extension, travelling and stored in one fixed big-endian form
// (42 bytes common, 58 transmit, 78 receive, no padding). Speeds are kept in
// hundredths of a kilobit (1000 bits) per second.
#include <string>

#include "win32support/supportdefs.h"

enum : int32 {
  c_tpt_status_flatten_buffer_size = 42,
  c_tpt_tx_status_flatten_buffer_size = 58,
  c_tpt_rx_status_flatten_buffer_size = 78,
};

// A time of day of the record (hour, minute, second, millisecond).
struct ThroughputTestTime_t {
  uint8 hour = 0;
  uint8 minute = 0;
  uint8 second = 0;
  uint16 millisecond = 0;
};

class ThroughputTestStatus_t {
 public:
  ThroughputTestStatus_t() { Reset(); }
  virtual ~ThroughputTestStatus_t() = default;
  void Reset();

  // A rate in bytes per millisecond as stored: trunc(rate * 800 + 0.5).
  static uint32 ConvertRate(double bytes_per_ms);

  status_t Status() const { return m_status; }
  void SetStatus(status_t status) { m_status = status; }
  bool TestInProgress() const { return m_test_in_progress; }
  void SetTestInProgress(bool on) { m_test_in_progress = on; }
  uint16 ConnectionHandle() const { return m_connection_handle; }
  void SetConnectionHandle(uint16 handle) { m_connection_handle = handle; }
  uint32 ElapsedTime_ms() const { return m_elapsed_time_ms; }
  void SetElapsedTime_ms(uint32 ms) { m_elapsed_time_ms = ms; }

  bool HasAverageThroughput() const { return m_speeds_valid; }
  uint32 AverageThroughput() const { return m_average_speed; }
  uint32 CurrentThroughput() const { return m_current_speed; }
  void SetAverageSpeed(double bytes_per_ms);
  void SetCurrentSpeed(double bytes_per_ms);

  bool HasMinMaxThroughput() const { return m_min_max_valid; }
  uint32 MinThroughput() const { return m_min_speed; }
  uint32 MaxThroughput() const { return m_max_speed; }
  void SetMinSpeed(double bytes_per_ms);
  void SetMaxSpeed(double bytes_per_ms);

  bool HasFirstByteTime() const { return m_first_byte_time_valid; }
  const ThroughputTestTime_t& FirstByteTime() const { return m_first_byte_time; }
  void SetFirstByteTime(const ThroughputTestTime_t& time);

  bool HasLastByteTime() const { return m_last_byte_time_valid; }
  bool TestComplete() const { return m_test_complete; }
  void SetTestComplete(bool complete);
  const ThroughputTestTime_t& LastByteTime() const { return m_last_byte_time; }
  void SetLastByteTime(const ThroughputTestTime_t& time);

  // Writes the 42 common bytes; returns the position after them.
  uint8* Flatten(uint8* buffer) const;
  // Reads the 42 common bytes (the caller checked the length); returns the
  // position after them. A flag byte that is not 0 reads as 1.
  const uint8* Unflatten(const uint8* bytes);

 private:
  status_t m_status;
  bool m_test_in_progress;
  uint16 m_connection_handle;
  uint32 m_elapsed_time_ms;
  bool m_speeds_valid;
  uint32 m_average_speed;
  uint32 m_current_speed;
  bool m_min_max_valid;
  uint32 m_min_speed;
  uint32 m_max_speed;
  bool m_first_byte_time_valid;
  ThroughputTestTime_t m_first_byte_time;
  bool m_last_byte_time_valid;
  bool m_test_complete;
  ThroughputTestTime_t m_last_byte_time;
};

class ThroughputTxTestStatus_t : public ThroughputTestStatus_t {
 public:
  ThroughputTxTestStatus_t() { Reset(); }
  void Reset();
  uint64 BytesEnqueued() const { return m_bytes_enqueued; }
  void SetBytesEnqueued(uint64 count) { m_bytes_enqueued = count; }
  uint64 BytesSent() const { return m_bytes_sent; }
  void SetBytesSent(uint64 count) { m_bytes_sent = count; }
  // 58 bytes.
  uint8* Flatten(uint8* buffer) const;
  const uint8* Unflatten(const uint8* bytes);

 private:
  uint64 m_bytes_enqueued;
  uint64 m_bytes_sent;
};

class ThroughputRxTestStatus_t : public ThroughputTestStatus_t {
 public:
  ThroughputRxTestStatus_t() { Reset(); }
  void Reset();
  uint64 BytesReceived() const { return m_bytes_received; }
  void SetBytesReceived(uint64 count) { m_bytes_received = count; }
  uint64 BitErrors() const { return m_bit_errors; }
  void SetBitErrors(uint64 count) { m_bit_errors = count; }
  uint64 DroppedBytes() const { return m_dropped_bytes; }
  void SetDroppedBytes(uint64 count) { m_dropped_bytes = count; }
  // 0xFFFFFFFF when the test measures no delay.
  uint32 DelayedPackets() const { return m_delayed_packets; }
  void SetDelayedPackets(uint32 count) { m_delayed_packets = count; }
  uint32 AverageDelay() const { return m_average_delay; }
  void SetAverageDelay(uint32 ms) { m_average_delay = ms; }
  uint32 MaximumDelay() const { return m_maximum_delay; }
  void SetMaximumDelay(uint32 ms) { m_maximum_delay = ms; }
  // 78 bytes.
  uint8* Flatten(uint8* buffer) const;
  const uint8* Unflatten(const uint8* bytes);

 private:
  uint64 m_bytes_received;
  uint64 m_bit_errors;
  uint64 m_dropped_bytes;
  uint32 m_delayed_packets;
  uint32 m_average_delay;
  uint32 m_maximum_delay;
};

// The text form of a byte count that the log and the throughput window show:
// "2000 (0x7D0)", "2048 (0x800; 2.00 KB)", ... "4294967296 (0x100000000; 4.00 GB)".
std::string FormatByteCount(int64 count);
// "%d:%02d:%02d.%03d" of hours, minutes, seconds and milliseconds.
std::string FormatElapsedTime(uint32 ms);
// "%d.%02d KBit/sec (%d.%02d KByte/sec)" of a stored speed.
std::string FormatSpeed(uint32 hundredths_kbit);
