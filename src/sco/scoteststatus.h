#pragma once
// The status records of the SCO audio tests: a common part and a transmit or
// receive extension, travelling and logged in one fixed big-endian form with
// no padding, no length and no version; the size alone tells the kind.
#include "win32support/supportdefs.h"

enum : int32 {
  c_scot_status_flatten_buffer_size = 15,
  c_scot_tx_status_flatten_buffer_size = 39,
  c_scot_rx_status_flatten_buffer_size = 67,
};

class SCOTestStatus_t {
 public:
  status_t Status() const { return m_status; }
  void SetStatus(status_t status) { m_status = status; }
  uint16 ConnectionHandle() const { return m_connection_handle; }
  void SetConnectionHandle(uint16 handle) { m_connection_handle = handle; }
  uint32 Bandwidth() const { return m_bandwidth; }
  void SetBandwidth(uint32 bandwidth) { m_bandwidth = bandwidth; }
  bool TestInProgress() const { return m_test_in_progress; }
  void SetTestInProgress(bool on) { m_test_in_progress = on; }
  uint32 ElapsedTime_ms() const { return m_elapsed_time_ms; }
  void SetElapsedTime_ms(uint32 ms) { m_elapsed_time_ms = ms; }

 protected:
  // The common 15 bytes; each returns the position after them.
  uint8* FlattenCommon(uint8* buffer) const;
  const uint8* UnflattenCommon(const uint8* bytes);

 private:
  status_t m_status = 0;
  uint16 m_connection_handle = 0xFFFF;
  uint32 m_bandwidth = 0xFFFFFFFF;
  bool m_test_in_progress = false;
  uint32 m_elapsed_time_ms = 0;
};

class SCOTxTestStatus_t : public SCOTestStatus_t {
 public:
  // Exactly c_scot_tx_status_flatten_buffer_size bytes.
  void Flatten(uint8* buffer) const;
  void Unflatten(const uint8* bytes);

  uint64 SamplesSent() const { return m_samples_sent; }
  void SetSamplesSent(uint64 n) { m_samples_sent = n; }
  uint64 DelayedWritesSamples() const { return m_delayed_writes_samples; }
  void SetDelayedWritesSamples(uint64 n) { m_delayed_writes_samples = n; }
  uint64 DelayedWritesBlocks() const { return m_delayed_writes_blocks; }
  void SetDelayedWritesBlocks(uint64 n) { m_delayed_writes_blocks = n; }

 private:
  uint64 m_samples_sent = 0;
  uint64 m_delayed_writes_samples = 0;
  uint64 m_delayed_writes_blocks = 0;
};

class SCORxTestStatus_t : public SCOTestStatus_t {
 public:
  // Exactly c_scot_rx_status_flatten_buffer_size bytes. A flag byte that is
  // not 0 reads as true.
  void Flatten(uint8* buffer) const;
  void Unflatten(const uint8* bytes);

  uint64 SamplesReceived() const { return m_samples_received; }
  void SetSamplesReceived(uint64 n) { m_samples_received = n; }
  bool ErrorCountsValid() const { return m_error_counts_valid; }
  void SetErrorCountsValid(bool on) { m_error_counts_valid = on; }
  bool ErrorsEstimated() const { return m_errors_estimated; }
  void SetErrorsEstimated(bool on) { m_errors_estimated = on; }
  uint64 SampleErrors() const { return m_sample_errors; }
  void SetSampleErrors(uint64 n) { m_sample_errors = n; }
  uint64 DroppedSamples() const { return m_dropped_samples; }
  void SetDroppedSamples(uint64 n) { m_dropped_samples = n; }
  uint64 DroppedBlocks() const { return m_dropped_blocks; }
  void SetDroppedBlocks(uint64 n) { m_dropped_blocks = n; }
  uint64 InsertedSamples() const { return m_inserted_samples; }
  void SetInsertedSamples(uint64 n) { m_inserted_samples = n; }
  uint64 InsertedBlocks() const { return m_inserted_blocks; }
  void SetInsertedBlocks(uint64 n) { m_inserted_blocks = n; }
  // Hundredths of a percent, 0 to 10000.
  uint16 AverageErrorPercentX100() const { return m_average_error; }
  void SetAverageErrorPercentX100(uint16 e) { m_average_error = e; }

 private:
  uint64 m_samples_received = 0;
  bool m_error_counts_valid = false;
  bool m_errors_estimated = false;
  uint64 m_sample_errors = 0;
  uint64 m_dropped_samples = 0;
  uint64 m_dropped_blocks = 0;
  uint64 m_inserted_samples = 0;
  uint64 m_inserted_blocks = 0;
  uint16 m_average_error = 0;
};

// The packet log's view of the two records (data contexts 0x0102 transmit,
// 0x0103 receive): their fields as named values.
void InstallSCOTestDecoders();
