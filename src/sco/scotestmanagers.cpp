// The SCO transmit and receive tests and the part they share.
#include "sco/scotestmanagers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btclientserver/btremoteclientevents.h"
#include "btclientserver/bttransport.h"
#include "platform/oserror.h"
#include "sco/scoteststatus.h"
#include "sco/wavfile.h"
#include "throughputtests/testfilepool.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/byteorder.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

// Runs the two SCO tests of a link: one sends an audio file as SCO packets, the other saves
// received packets, compares them with a reference file, or both. The transmitter is driven by the
// transport through NextUSBPacket on USB, and elsewhere by WriteCompleted and TimeoutExpired,
// which pace one outstanding write at a time. The receiver is driven by DataReceived, which also
// tells the link when the first counted data arrives. Both keep their first failure as status,
// report from a repeating timer, and end by having the link delete them.
status_t StatusFromErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return ConvertLastErrorToStatus();
}

constexpr uint64 cReportLogPeriodUs = 4000000;

bool Wideband() { return ScoSpeechBandwidthHz() > SCO_SPEECH_OVER_THE_AIR_BANDWIDTH_HZ; }

// The cast wraps after about 49.7 days; the unsigned subtraction in ElapsedMs still gives the
// right difference across one wrap.
uint32 NowMsClock() { return (uint32)(GetSystemTimeUs() / 1000); }

// Common exit of both record senders: the report goes to the transport's owner as flattened bytes
// and, beside them, as plain fields. A value added to a record needs a matching line in the sender
// that fills the fields.
void SendRecord(SCOState_t* link, bool transmit, const uint8* bytes, int32 size, const SCOReportFields_t& fields,
                bool dont_log, uint32 client_id) {
  BTTransport_t* transport = link->Transport();
  transport->Owner()->ReportSCOTestStatus(transport->Identifier(), transmit, bytes, size, fields, dont_log, client_id);
}

void SendTxRecord(SCOState_t* link, const SCOTxTestStatus_t& record, bool dont_log, uint32 client_id) {
  uint8 bytes[c_scot_tx_status_flatten_buffer_size];
  record.Flatten(bytes);
  SCOReportFields_t fields;
  fields.status = record.Status();
  fields.test_in_progress = record.TestInProgress();
  fields.connection_handle = record.ConnectionHandle();
  fields.elapsed_time_ms = record.ElapsedTime_ms();
  fields.samples_sent = record.SamplesSent();
  fields.delayed_writes_samples = record.DelayedWritesSamples();
  fields.delayed_writes_blocks = record.DelayedWritesBlocks();
  SendRecord(link, true, bytes, (int32)sizeof bytes, fields, dont_log, client_id);
}

void SendRxRecord(SCOState_t* link, const SCORxTestStatus_t& record, bool dont_log, uint32 client_id) {
  uint8 bytes[c_scot_rx_status_flatten_buffer_size];
  record.Flatten(bytes);
  SCOReportFields_t fields;
  fields.status = record.Status();
  fields.test_in_progress = record.TestInProgress();
  fields.connection_handle = record.ConnectionHandle();
  fields.elapsed_time_ms = record.ElapsedTime_ms();
  fields.samples_received = record.SamplesReceived();
  fields.error_counts_valid = record.ErrorCountsValid();
  fields.has_average_error = record.ErrorsEstimated();
  fields.sample_errors = record.SampleErrors();
  fields.dropped_samples = record.DroppedSamples();
  fields.dropped_blocks = record.DroppedBlocks();
  fields.inserted_samples = record.InsertedSamples();
  fields.inserted_blocks = record.InsertedBlocks();
  // This field carries hundredths of a percent, so 1.25 % is passed as 125.
  fields.average_error_percent = record.AverageErrorPercentX100();
  SendRecord(link, false, bytes, (int32)sizeof bytes, fields, dont_log, client_id);
}

// The logging rule of both tests: every report within 4 s of the last data
// (or write) is logged; after that only the first beyond 4 s, 8 s, 16 s ...
bool ShouldLog(bool always, uint64 now_us, uint64 last_us, uint64& period_us) {
  // A last time at or after now counts as zero elapsed instead of wrapping to a huge unsigned
  // value.
  const uint64 since = now_us > last_us ? now_us - last_us : 0;
  if (always || since <= cReportLogPeriodUs) {
    // Fresh data resets the doubling, so the next silence starts again at 4 s. With a report every
    // second and the last data at 0, the reports at 5 s, 9 s and 17 s are logged during the
    // silence.
    period_us = cReportLogPeriodUs;
    return true;
  }
  if (since > period_us) {
    period_us *= 2;
    return true;
  }
  return false;
}

}  // namespace

// ---- common part ---------------------------------------------------------------------

SCOTxRxTestManager_t::SCOTxRxTestManager_t(SCOState_t* owner, uint32 client_id, const SCOTestParameters_t& parameters)
    : m_owner(owner), m_report_interval((uint32)parameters.ReportInterval) {
  if (parameters.HasAudioFile()) {
    status_t status = 0;
    m_file = new SharedWAVFile_t(&g_test_file_pool, parameters.AudioFile.c_str(), &status);
    SetStatus(status);
    // A file without a single sample has nothing to play or to compare with.
    if (success(status) && m_file->SampleCount() <= 0) SetStatus(eSTAT_invalid_wav_file);
    // The reader is made even when opening the file failed; the derived constructors check
    // Status() before they read through it.
    m_reader = std::make_unique<SCOAudioReader_t>(m_file, parameters.FileCount, ScoSpeechBandwidthHz());
  }
}

SCOTxRxTestManager_t::~SCOTxRxTestManager_t() {
  // The reader was given the file's pointer, so it goes before the file is deleted.
  m_reader.reset();
  delete m_file;
}

void SCOTxRxTestManager_t::SetStatus(status_t status) {
  // The first failure sticks: later errors, and the cancelled status set by a final report, can't
  // hide the original cause.
  if (success(m_status)) m_status = status;
}

void SCOTxRxTestManager_t::SetStartTimeNow() { SetStartTime(NowMsClock()); }
// Zero is replaced by 0xFFFFFFFF so that a start time that was set is never zero. In wrapping
// arithmetic that is 1 ms earlier, which hardly changes the elapsed time.
void SCOTxRxTestManager_t::SetStartTime(uint32 ms) { m_start_time_ms = ms != 0 ? ms : 0xFFFFFFFF; }
uint32 SCOTxRxTestManager_t::ElapsedMs() const { return NowMsClock() - m_start_time_ms; }

int32 SCOTxRxTestManager_t::ReadAudioData(uint8* destination, int32 wanted, uint32 air_rate, sample_coding_t coding,
                                          sign_system_t sign, int32 bit_position) {
  ASSERT_TEXT(m_file, "m_file");
  // Without a reader this returns 0, the same answer SendPacket takes as having nothing left to
  // send.
  if (m_reader == nullptr) return 0;
  return m_reader->ReadAudioData(destination, wanted, air_rate, coding, sign, bit_position);
}

const char* SCOTxRxTestManager_t::Identifier() const { return m_owner->Transport()->Identifier(); }
TimeoutManager_t* SCOTxRxTestManager_t::Timeouts() const { return m_owner->Transport()->Owner()->TimeoutManager(); }

void SCOTxRxTestManager_t::LogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_owner->Transport()->LogTextV(format, args);
  va_end(args);
}

// ---- transmit test -----------------------------------------------------------------

SCOTxTestManager_t::SCOTxTestManager_t(SCOState_t* owner, uint32 client_id, const SCOTxTestParameters_t& parameters)
    : SCOTxTestBase_t(client_id), SCOTxRxTestManager_t(owner, client_id, parameters) {
  const uint64 now = GetSystemTimeUs();
  // The transport's identifier picks the pacing for the whole life of the test: with the prefix
  // "usb" the transport asks for packets, otherwise the test times its own writes.
  m_usb_timing = strncmp(Identifier(), "usb", 3) == 0;
  if (!m_usb_timing) {
    m_uart_write_size_samples = parameters.WriteSizeSamples;
    m_untimed_writes_left = m_initiation_write_count = parameters.InitiationWriteCount;
    double writes_per_second = ReadScoAudioOverrides();
    // Only a positive rate from the overrides replaces the computed one. Otherwise the rate
    // follows from the bandwidth: 8000 samples per second in writes of 60 give 133.3 writes per
    // second, an interval of 7500 us.
    if (!(writes_per_second > 0.0)) {
      if (Wideband()) {
        m_uart_write_size_samples = 120;
        writes_per_second = ScoSpeechBandwidthHz() / 120.0;
      } else if (owner->SampleSize() == 8 || owner->AirCoding() != eAC_transparent) {
        writes_per_second = (double)owner->TransmitBandwidth() / m_uart_write_size_samples;
      } else {
        // 16-bit samples over a transparent air coding: the bandwidth counts bytes.
        ASSERT(owner->SampleSize() == 16 && m_uart_write_size_samples <= 127);
        writes_per_second = (double)owner->TransmitBandwidth() / (2.0 * m_uart_write_size_samples);
      }
    }
    m_write_interval_us = writes_per_second > 0.0 ? 1000000.0 / writes_per_second : 1000000.0;
    m_uart_write_instant_base_us = now;
    m_uart_next_write_instant_delta_us = m_write_interval_us;
    m_long_initiation = m_initiation_write_count > 2;
  }
  m_last_write_time_us = now;
  m_waiting_for_first_rx = parameters.SendOnFirstRx;
  // An empty first read here leaves the test in place but idle, and the report below shows it as
  // not in progress. A constructor can't end the test through the link, since that would delete
  // the object being built.
  if (success(Status()) && !m_waiting_for_first_rx) StartSending();
  ReportStatus(false);
  // Set last, because Fail must not have the link delete an object that is still under
  // construction.
  m_constructed = true;
}

SCOTxTestManager_t::~SCOTxTestManager_t() {
  // The final report comes before the timers are taken down: Idle() reads their state to tell a
  // finished test from a cancelled one.
  ReportStatus(true);
  if (m_on_usb_timer) Owner()->Transport()->RemoveSCOTransmitter(this);
  m_on_usb_timer = false;
  if (m_report_timer.TimeoutActive()) m_report_timer.Cancel();
  if (TimeoutActive()) Cancel();
}

void SCOTxTestManager_t::StartSending() {
  if (m_usb_timing) {
    m_on_usb_timer = true;
    Owner()->Transport()->AddSCOTransmitter(this, Owner());
  } else {
    if (SendPacket() == 0) return;
    // The first packet uses up one of the untimed initiation writes; the rest are spent in
    // WriteCompleted.
    if (m_untimed_writes_left > 0) m_untimed_writes_left--;
  }
  SetStartTimeNow();
}

void SCOTxTestManager_t::Ended() {
  // Deletes this test: nothing may touch it afterwards.
  Owner()->DeleteTxTest();
}

void SCOTxTestManager_t::Fail(status_t status) {
  SetStatus(status);
  // Deletes the test only if it is complete and still the link's current one. Callers must return
  // straight after this, as the object may be gone.
  if (m_constructed && Owner()->TxTest() == this) Ended();
}

// Builds and writes one packet and returns the number of samples read from the file. Zero means
// nothing was sent, either because the file is used up or because an error was stored in the
// status; the callers end the test in both cases.
int32 SCOTxTestManager_t::SendPacket() {
  ASSERT_TEXT(m_uart_pending_write_samples == 0, "m_uart_pending_write_samples == 0");
  SCOState_t* link = Owner();
  // Two bytes of connection handle, one length byte, then at most 255 bytes of audio.
  uint8 packet[3 + 255];
  WriteUINT16LittleEndian(packet, link->ConnectionHandle());
  const bool sixteen = link->SampleSize() == 16;
  int32 samples;
  if (m_usb_timing) {
    int32 n = link->Transport()->CountSCOConnections();
    if (n < 1 || n > 3) {
      ASSERT(n >= 1 && n <= 3);
      n = 1;
    }
    // Each USB packet covers 3 ms per SCO connection: 8000 samples per second give 24 samples with
    // one connection and 48 with two. The fraction left over is carried into the next packet, so
    // the average rate stays exact.
    float x = (float)link->TransmitBandwidth() * 3.0f * (float)n / 1000.0f + m_sample_carry;
    if (Wideband()) x *= (float)(ScoSpeechBandwidthHz() / SCO_SPEECH_OVER_THE_AIR_BANDWIDTH_HZ);
    // The 0.01 keeps float rounding from losing a sample: 23.999 yields 24, and the carry becomes
    // -0.001. At 11025 samples per second packets hold 33 samples, and the carry of 0.075 adds up
    // to an extra one about every 13 packets.
    samples = (int32)(std::floor(x + 0.01f) + 0.01f);
    if (samples > 255 || (sixteen && samples > 127)) {
      SetStatus(eSTAT_sco_write_size_too_large);
      return 0;
    }
    m_sample_carry = x - (float)samples;
  } else {
    samples = m_uart_write_size_samples;
  }
  // 127 samples of 16 bits take 254 bytes, the most that fits the one-byte length.
  if (sixteen && samples > 127) {
    SetStatus(eSTAT_sco_write_size_too_large);
    return 0;
  }
  if (samples <= 0) return 0;
  packet[2] = (uint8)(sixteen ? 2 * samples : samples);
  const int32 coding = link->SampleCoding();
  if (coding < 0) {
    SetStatus(eSTAT_sco_context_voice_setting);
    return 0;
  }
  const int32 read = ReadAudioData(packet + 3, samples, link->TransmitBandwidth(), (sample_coding_t)coding,
                                   (sign_system_t)link->InputDataFormat(), link->LinearPCMBitPosition());
  if (read < 0) {
    SetStatus(read);
    return 0;
  }
  if (read == 0) return 0;
  link->WriteSCOPacket(packet, 3 + packet[2]);
  // Holds the count actually read, so a short last block is noticed when its write completes. USB
  // packets are counted in NextUSBPacket instead.
  if (!m_usb_timing) m_uart_pending_write_samples = (uint8)read;
  m_last_write_time_us = GetSystemTimeUs();
  return read;
}

// Decides when the next UART write goes out: at once if its instant has passed or an untimed write
// is left, otherwise by the timer. An untimed write doesn't move the schedule, so the initiation
// writes run ahead of it and build up a reserve.
void SCOTxTestManager_t::WriteCompleted(status_t status) {
  if (m_usb_timing) return;
  if (!success(status)) {
    Fail(status);
    return;
  }
  const uint64 now = GetSystemTimeUs();
  m_last_write_time_us = now;
  const uint64 next_instant = m_uart_write_instant_base_us + (uint64)m_uart_next_write_instant_delta_us;
  bool send_now = false;
  bool late = false;
  uint64 lateness_us = 0;
  if (now >= next_instant) {
    send_now = true;
    m_uart_next_write_instant_delta_us += m_write_interval_us;
    double limit_delta = m_uart_next_write_instant_delta_us;
    if (m_long_initiation) limit_delta += m_uart_next_write_instant_delta_us;
    const uint64 limit = m_uart_write_instant_base_us + (uint64)limit_delta;
    // A write is late only once the following instant has passed as well. With a base of 0, an
    // interval of 7500 us and a short initiation, completion at 8000 is on time, while completion
    // at 16000 is 8500 us late, measured from the instant at 7500.
    if (now > limit) {
      late = true;
      m_delayed_blocks++;
      m_delayed_samples += m_uart_pending_write_samples;
      lateness_us = (now - limit) + (uint64)(m_long_initiation ? 2 * m_write_interval_us : m_write_interval_us);
    }
  } else if (m_untimed_writes_left > 0) {
    send_now = true;
    m_untimed_writes_left--;
  }
  const uint8 completed = m_uart_pending_write_samples;
  m_samples_sent += completed;
  // Cleared before anything else happens: SendPacket asserts that no write is pending, and Ended
  // relies on it so that the final report finds the test idle and not cancelled.
  m_uart_pending_write_samples = 0;
  // A block shorter than the write size can only be the last of the file, so the test ends without
  // another read.
  if (completed < m_uart_write_size_samples) {
    Ended();  // the file is used up
    return;
  }
  if (late) LogText("SCO write was %d.%03d ms late", (int)(lateness_us / 1000), (int)(lateness_us % 1000));
  if (send_now) {
    if (SendPacket() == 0) Ended();
    return;
  }
  // Too early and no untimed write left: TimeoutExpired sends the next packet at its instant.
  Schedule(Timeouts(), m_uart_write_instant_base_us + (uint64)m_uart_next_write_instant_delta_us);
}

void SCOTxTestManager_t::TimeoutExpired(uint64 now_us) {
  ASSERT(!m_usb_timing);
  if (m_usb_timing || m_uart_pending_write_samples != 0) return;
  // Taken before the schedule advances, so that the lateness below is measured against the instant
  // this timer was set for.
  const uint64 scheduled = m_uart_write_instant_base_us + (uint64)m_uart_next_write_instant_delta_us;
  m_last_write_time_us = now_us;
  m_uart_next_write_instant_delta_us += m_write_interval_us;
  const double cap = m_initiation_write_count * m_write_interval_us;
  if (m_uart_next_write_instant_delta_us > cap) {
    // Moves the part above the cap from the delta into the base; their sum, the next instant,
    // stays the same. With an interval of 7500 and two initiation writes the cap is 15000: a delta
    // of 22500 becomes 15000 and the base gains 7500.
    const uint64 excess = (uint64)(m_uart_next_write_instant_delta_us - cap);
    m_uart_next_write_instant_delta_us -= (double)excess;
    m_uart_write_instant_base_us += excess;
    // The schedule moves on by the excess at every write; only a timer that
    // came more than a write interval after its instant is worth a line.
    const uint64 behind = now_us > scheduled ? now_us - scheduled : 0;
    if ((double)behind > m_write_interval_us)
      LogText("SCO Connection Timebase was reset (%d.%03d ms late)", (int)(behind / 1000), (int)(behind % 1000));
  }
  if (SendPacket() == 0) Ended();
}

// Carries out the start that SendOnFirstRx postponed. The flag is cleared first, so repeated calls
// do nothing.
void SCOTxTestManager_t::FirstDataReceived() {
  if (!m_waiting_for_first_rx) return;
  m_waiting_for_first_rx = false;
  // The schedule restarts here; with the base from the constructor, the time spent waiting would
  // count as lateness.
  m_uart_write_instant_base_us = GetSystemTimeUs();
  if (m_usb_timing) {
    m_on_usb_timer = true;
    Owner()->Transport()->AddSCOTransmitter(this, Owner());
  } else {
    if (SendPacket() == 0) {
      // Unlike in StartSending, the object is complete here, so an empty first packet can end the
      // test directly.
      Ended();
      return;
    }
    if (m_untimed_writes_left > 0) m_untimed_writes_left--;
  }
  SetStartTimeNow();
}

// Called for each packet due on USB. A return of false means that the test has been deleted and
// the caller must not use it again.
bool SCOTxTestManager_t::NextUSBPacket(uint64 lateness_us) {
  const int32 samples = SendPacket();
  if (samples == 0) {
    if (m_on_usb_timer) Owner()->Transport()->RemoveSCOTransmitter(this);
    // Leaving the timer before Ended makes Idle() true, so a file played to its end isn't reported
    // as cancelled.
    m_on_usb_timer = false;
    Ended();
    return false;
  }
  // Counted as soon as the packet is written, because WriteCompleted ignores USB transports.
  m_samples_sent += (uint64)samples;
  if (lateness_us != 0) {
    m_delayed_blocks++;
    m_delayed_samples += (uint64)samples;
    LogText("SCO write was %d.%03d ms late", (int)(lateness_us / 1000), (int)(lateness_us % 1000));
  }
  return true;
}

bool SCOTxTestManager_t::Idle() const {
  // Waiting for the first received data counts as busy, so a test removed while it waits ends as
  // cancelled.
  if (m_waiting_for_first_rx) return false;
  if (m_usb_timing) return !m_on_usb_timer;
  return m_uart_pending_write_samples == 0 && !TimeoutActive();
}

void SCOTxTestManager_t::SetReportInterval(uint32 milliseconds) {
  SetReportIntervalMs(milliseconds);
  // Reporting at once also restarts the report timer, so the new interval takes effect now and not
  // after the old one runs out.
  ReportStatus(false);
}

void SCOTxTestManager_t::ReportStatus(bool final_report) {
  const bool idle = Idle();
  if (final_report && !idle && success(Status())) SetStatus(eSTAT_cancelled);
  SCOState_t* link = Owner();
  SCOTxTestStatus_t record;
  record.SetStatus(Status());
  record.SetConnectionHandle(link->ConnectionHandle());
  record.SetBandwidth(link->TransmitBandwidth());
  record.SetTestInProgress(!idle && !final_report);
  record.SetElapsedTime_ms(Started() ? ElapsedMs() : 0);
  // Includes the block still being written, so a report between a write and its completion doesn't
  // lag behind.
  record.SetSamplesSent(m_samples_sent + m_uart_pending_write_samples);
  record.SetDelayedWritesSamples(m_delayed_samples);
  record.SetDelayedWritesBlocks(m_delayed_blocks);
  const uint64 now = GetSystemTimeUs();
  const bool log = ShouldLog(m_waiting_for_first_rx || final_report, now, m_last_write_time_us, m_report_log_period_us);
  SendTxRecord(link, record, !log, ClientID());
  // The report timer is separate from the timeout this object uses itself, which paces the writes.
  if (m_report_timer.TimeoutActive()) m_report_timer.Cancel();
  if (!final_report) m_report_timer.Schedule(Timeouts(), now + (uint64)ReportIntervalMs() * 1000);
}

// ---- receive test -----------------------------------------------------------------

SCORxTestManager_t::SCORxTestManager_t(SCOState_t* owner, uint32 client_id, const SCORxTestParameters_t& parameters)
    : SCORxTestBase_t(client_id),
      SCOTxRxTestManager_t(owner, client_id, parameters),
      m_tx_coding((sample_coding_t)parameters.TransmitterSampleCoding),
      m_tx_format((sign_system_t)parameters.TransmitterInputDataFormat),
      m_tx_bit_position(parameters.TransmitterInputPCMBitPos) {
  // The comparator needs both sides of the link: how the transmitter coded the samples, from the
  // parameters, and how this link delivers them, from its voice setting.
  if (HasFile() && success(Status())) {
    SCOComparatorSettings_t settings;
    settings.tx_coding = m_tx_coding;
    settings.tx_format = m_tx_format;
    settings.tx_bit_position = m_tx_bit_position;
    settings.rx_coding = (sample_coding_t)owner->SampleCoding();
    settings.rx_format = (sign_system_t)owner->InputDataFormat();
    settings.rx_bit_position = owner->LinearPCMBitPosition();
    settings.air_coding = (air_coding_t)owner->AirCoding();
    m_comparator = std::make_unique<SCOTestRxComparator_t>(this, settings);
    // The reference is loaded before any packet can arrive; a failure here also keeps the save
    // file from being opened.
    const status_t status = m_comparator->LoadMoreReference(true);
    if (!success(status)) SetStatus(status);
  }
  if (!parameters.SaveAudioFile.empty() && success(Status())) {
    const status_t status = OpenSaveFile(parameters.SaveAudioFile.c_str());
    if (!success(status)) {
      SetStatus(status);
      // Dropped so that the destructor doesn't try to finish a file that was never properly
      // started.
      m_save_file.reset();
    }
  }
  m_last_receive_time_us = GetSystemTimeUs();
  ReportStatus(false);
  m_constructed = true;
}

SCORxTestManager_t::~SCORxTestManager_t() {
  // The save file and the comparator are finished before the last report, so that their errors and
  // final counts still reach it. The comparator itself must live until then, because ReportStatus
  // fills the record from it.
  if (m_save_file != nullptr) {
    const status_t status = FinishSaveFile();
    if (!success(status)) SetStatus(status);
  }
  if (m_comparator != nullptr) {
    const status_t status = m_comparator->Finish();
    if (!success(status)) SetStatus(status);
  }
  ReportStatus(true);
  m_comparator.reset();
  if (TimeoutActive()) Cancel();
}

status_t SCORxTestManager_t::OpenSaveFile(const char* path) {
  // Only a regular file (or a new one) takes the audio: a device or a
  // folder of that name is left alone.
  struct stat info;
  // A failing stat is accepted, since the file may not exist yet.
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) return eSTAT_not_regular_file;
  SCOState_t* link = Owner();
  const int32 coding = link->SampleCoding();
  uint16 format;
  uint16 block;
  uint16 bits;
  // A bit position above 7 is treated as 0, here and in WriteSamples. A position of 3 makes 16-bit
  // samples 13 valid bits in a two-byte block.
  const uint8 p = link->LinearPCMBitPosition() <= 7 ? link->LinearPCMBitPosition() : 0;
  switch (coding) {
    case eSC_linear_16:
      format = 1, block = 2, bits = (uint16)(16 - p);
      break;
    case eSC_linear_8:
      format = 1, block = 1, bits = (uint16)(8 - p);
      break;
    case eSC_alaw:
      // 6 and 7 are the WAV format tags for A-law and u-law, 1 is plain PCM.
      format = 6, block = 1, bits = 8;
      break;
    case eSC_ulaw:
      format = 7, block = 1, bits = 8;
      break;
    default:
      ASSERT_FAILED("Unhandled sample coding in save audio file setup");
      return eSTAT_sco_context_voice_setting;
  }
  const uint32 rate = Wideband() ? ScoSpeechBandwidthHz() : link->ReceiveBandwidth();
  uint8 header[44];
  memcpy(header, "RIFF", 4);
  // The sizes here and at offset 40 stay zero while the length is unknown; FinishSaveFile fills
  // them in.
  WriteUINT32LittleEndian(header + 4, 0);
  memcpy(header + 8, "WAVEfmt ", 8);
  WriteUINT32LittleEndian(header + 16, 16);
  WriteUINT16LittleEndian(header + 20, format);
  WriteUINT16LittleEndian(header + 22, 1);
  WriteUINT32LittleEndian(header + 24, rate);
  WriteUINT32LittleEndian(header + 28, coding == eSC_linear_16 ? 2 * rate : rate);
  WriteUINT16LittleEndian(header + 32, block);
  WriteUINT16LittleEndian(header + 34, bits);
  memcpy(header + 36, "data", 4);
  WriteUINT32LittleEndian(header + 40, 0);
  m_save_file = std::make_unique<BufferedFile_t>(256 * 1024, true, 128 * 1024);
  status_t status = m_save_file->Open(path, eFM_write);
  if (success(status)) status = m_save_file->Write(header, (int32)sizeof header);
  if (success(status)) m_save_path = path;
  return status;
}

status_t SCORxTestManager_t::FinishSaveFile() {
  // Flushed and closed before the size is taken, so that stat counts the buffered audio too.
  status_t status = m_save_file->Flush();
  if (success(status)) status = m_save_file->Close();
  m_save_file.reset();
  if (!success(status)) return status;
  struct stat info;
  if (stat(m_save_path.c_str(), &info) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return eSTAT_not_regular_file;
  const uint64 size = (uint64)info.st_size;
  // Reopened without truncation, as only the two size words are to be overwritten.
  const int fd = open(m_save_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno);
  uint8 word[4];
  status = 0;
  const struct {
    off_t offset;
    uint32 value;
  } patches[2] = {{4, (uint32)(size - 8)}, {40, (uint32)(size - 44)}};
  for (const auto& patch : patches) {
    WriteUINT32LittleEndian(word, patch.value);
    const ssize_t written = pwrite(fd, word, 4, patch.offset);
    if (written < 0) {
      status = StatusFromErrno(errno);
      break;
    }
    // A short write sets no errno, so it gets a status of its own.
    if (written != 4) {
      status = eSTAT_io_device;
      break;
    }
  }
  close(fd);
  return status;
}

// Turns the link's sample format into what a WAV file holds. Data that already matches goes
// straight through; linear 8-bit is always converted, because WAV stores it unsigned around 0x80.
status_t SCORxTestManager_t::WriteSamples(const uint8* data, int32 length) {
  SCOState_t* link = Owner();
  const int32 coding = link->SampleCoding();
  const uint8 format = link->InputDataFormat();
  const uint8 p = link->LinearPCMBitPosition() <= 7 ? link->LinearPCMBitPosition() : 0;
  const bool law = coding == eSC_alaw || coding == eSC_ulaw;
  if (format == eSS_twos_complement && (law || (coding == eSC_linear_16 && p == 0)))
    return m_save_file->Write(data, length);
  std::vector<uint8> buffer((size_t)length);
  const bool sixteen = coding == eSC_linear_16;
  const int32 count = sixteen ? length / 2 : length;
  const bool linear = coding == eSC_linear_16 || coding == eSC_linear_8;
  for (int32 i = 0; i < count; i++) {
    int32 v = sixteen ? (int16)ReadUINT16LittleEndian(data + 2 * i) : (int8)data[i];
    const int32 shift = linear ? p : 0;
    // Undoes the right shift of the bit position. The cast to unsigned avoids shifting a negative
    // value.
    v = (int32)((uint32)v << shift);
    const int32 bits = sixteen ? 16 : 8;
    const int32 magnitude_mask = sixteen ? 0x7FFF : 0x7F;
    if (format == eSS_unsigned) {
      // For 16-bit samples the low word is what counts: the unsigned midpoint 0x8000 is stored as
      // 0.
      v -= 0x8000;
    } else if (format == eSS_ones_complement || format == eSS_sign_magnitude) {
      if (shift > 0) {
        // Back to a signed value of the sample's width.
        const int32 m = 1 << (bits - 1);
        v &= (1 << bits) - 1;
        // Sign extension by hand: with 8 bits, 0xC0 ^ 0x80 is 0x40, and minus 0x80 gives -64.
        v = (v ^ m) - m;
      }
      // The reverse of ConvertSCOSample: 0xFFFA in one's complement and 0x8005 in sign-magnitude
      // both become -5.
      if (v < 0) v = format == eSS_sign_magnitude ? -(v & magnitude_mask) : -(~v & magnitude_mask);
    }
    if (sixteen)
      WriteUINT16LittleEndian(buffer.data() + 2 * i, (uint16)v);
    else if (coding == eSC_linear_8)
      buffer[(size_t)i] = (uint8)(v + 0x80);
    else
      buffer[(size_t)i] = (uint8)v;
  }
  return m_save_file->Write(buffer.data(), length);
}

// Feeds one packet to the save file first and then to the comparator, because the comparator's
// result may delete the test. Once the test has failed, further data is ignored.
void SCORxTestManager_t::DataReceived(const uint8* data, int32 length, uint64 arrival_us, const TimeStamp_t& time) {
  SCOState_t* link = Owner();
  int32 samples = length;
  if (link->SampleCoding() == eSC_linear_16) {
    // A 16-bit stream can't hold half a sample, so an odd length fails the test.
    if (length % 2 != 0) {
      Fail(eSTAT_sco_corrupted_packet);
      return;
    }
    samples = length / 2;
  }
  status_t status = Status();
  if (m_save_file != nullptr && success(status)) {
    // Without a comparator the first packet starts the clock. With one, counting is left to the
    // block below, so no sample is counted twice.
    if (m_comparator == nullptr) {
      if (!Started()) {
        SetStartTimeNow();
        link->FirstDataReceived();
      }
      m_samples_received += (uint64)samples;
      m_last_receive_time_us = arrival_us;
    }
    status = WriteSamples(data, length);
    if (!success(status)) {
      Fail(status);
      return;
    }
  }
  if (m_comparator != nullptr && success(status)) {
    SCOPacketTime_t packet_time;
    packet_time.hour = time.hour;
    packet_time.minute = time.minute;
    packet_time.second = time.second;
    packet_time.microseconds = time.microseconds;
    // The comparator's 2 means that the comparison is complete: the test
    // then ends with its status as it is, not with that code.
    status = m_comparator->AddReceivedSamples(data, samples, packet_time);
    // Samples count only once the comparator has locked or compared something; until then the test
    // isn't started and the transmitter waiting on this link isn't released.
    if (m_comparator->AnyCompared() || m_comparator->Locked()) {
      const bool first = !Started();
      if (first) {
        SetStartTime(m_comparator->LockTime());
        link->FirstDataReceived();
      }
      m_last_receive_time_us = arrival_us;
      m_samples_received += (uint64)samples;
      // At the start the comparator may already have taken in samples from earlier packets, so the
      // count catches up with it.
      if (first && m_comparator->SamplesReceived() > m_samples_received)
        m_samples_received = m_comparator->SamplesReceived();
    }
    if (!success(status)) {
      Fail(status);
      return;
    }
    if (status == 2) {
      link->DeleteRxTest();
      return;
    }
  }
}

void SCORxTestManager_t::Fail(status_t status) {
  SetStatus(status);
  if (m_constructed && Owner()->RxTest() == this) Owner()->DeleteRxTest();
}

void SCORxTestManager_t::SetReportInterval(uint32 milliseconds) {
  SetReportIntervalMs(milliseconds);
  ReportStatus(false);
}

void SCORxTestManager_t::ReportStatus(bool final_report) {
  // Passes of the reference file still to come mean that the test was stopped early, which is
  // reported as cancelled unless it already failed.
  if (final_report && FilePassesLeft() > 0 && success(Status())) SetStatus(eSTAT_cancelled);
  SCOState_t* link = Owner();
  SCORxTestStatus_t record;
  record.SetStatus(Status());
  record.SetConnectionHandle(link->ConnectionHandle());
  record.SetBandwidth(link->ReceiveBandwidth());
  record.SetTestInProgress(!final_report);
  record.SetElapsedTime_ms(Started() ? ElapsedMs() : 0);
  record.SetSamplesReceived(m_samples_received);
  if (m_comparator != nullptr) m_comparator->FillReport(&record);
  const uint64 now = GetSystemTimeUs();
  const bool log = ShouldLog(final_report, now, m_last_receive_time_us, m_report_log_period_us);
  SendRxRecord(link, record, !log, ClientID());
  // The receive test uses its own timeout for reports, since it has no writes to pace. It is set
  // anew from now, so an extra report delays the next one.
  if (TimeoutActive()) Cancel();
  if (!final_report) Schedule(Timeouts(), now + (uint64)ReportIntervalMs() * 1000);
}

// Reads the reference in the transmitter's coding, format and bit position, not in those of this
// link, so the comparator gets the samples as they were sent.
int32 SCORxTestManager_t::ReadReference(uint8* destination, int32 wanted) {
  return ReadAudioData(destination, wanted, Owner()->ReceiveBandwidth(), m_tx_coding, m_tx_format, m_tx_bit_position);
}

void SCORxTestManager_t::LogInfo(const std::string& line) { Owner()->Transport()->LogInfo(line.c_str()); }

uint32 SCORxTestManager_t::NowMs() { return NowMsClock(); }

// ---- a link without a test -----------------------------------------------------------

void ReportIdleSCOLink(SCOState_t* link, bool transmit) {
  if (transmit) {
    SCOTxTestStatus_t record;
    record.SetConnectionHandle(link->ConnectionHandle());
    record.SetBandwidth(link->TransmitBandwidth());
    SendTxRecord(link, record, true, 0);
  } else {
    SCORxTestStatus_t record;
    record.SetConnectionHandle(link->ConnectionHandle());
    record.SetBandwidth(link->ReceiveBandwidth());
    SendRxRecord(link, record, true, 0);
  }
}
