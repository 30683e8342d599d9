#pragma once
// What the server reports to script clients as events besides HCI packets:
// the fields of diagnostics counts and of throughput and SCO test reports.
// BTRemoteClient_t's event senders (btremoteclientevents.cpp) turn them into
// event containers.
#include "win32support/supportdefs.h"

// One running count of a diagnostics command.
struct DiagRunningCount_t {
  const char* name;
  uint64 value;
};

// What the script reports of a throughput or SCO test take from the test's
// status record.
struct TestReportTime_t {
  uint8 hour, minute, second;
  uint16 millisecond;
};
struct ThroughputReportFields_t {
  status_t status = 0;
  bool test_in_progress = false;
  uint16 connection_handle = 0;
  uint32 elapsed_time_ms = 0;
  bool has_average = false;
  uint32 average_throughput = 0;  // 1/100 kbit/s
  uint32 current_throughput = 0;
  bool has_min_max = false;
  uint32 min_throughput = 0;
  uint32 max_throughput = 0;
  bool has_first_byte_time = false;
  TestReportTime_t first_byte_time = {};
  bool has_last_byte_time = false;
  TestReportTime_t last_byte_time = {};
  // Transmit tests.
  uint64 bytes_enqueued = 0, bytes_sent = 0;
  // Receive tests.
  uint64 bytes_received = 0, bit_errors = 0, dropped_bytes = 0;
  uint32 delayed_packets = 0xFFFFFFFF;  // not measured
  uint32 average_delay = 0, maximum_delay = 0;
};
struct SCOReportFields_t {
  status_t status = 0;
  bool test_in_progress = false;
  uint16 connection_handle = 0;
  uint32 elapsed_time_ms = 0;
  // Transmit tests.
  uint64 samples_sent = 0, delayed_writes_samples = 0, delayed_writes_blocks = 0;
  // Receive tests.
  uint64 samples_received = 0;
  bool error_counts_valid = false;
  bool has_average_error = false;
  uint64 sample_errors = 0, dropped_samples = 0, dropped_blocks = 0, inserted_samples = 0, inserted_blocks = 0;
  uint16 average_error_percent = 0;  // 1/100 percent
};
