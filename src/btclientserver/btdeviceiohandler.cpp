/*
 * Drives non-blocking reads and writes for one device from two triggers, each calling back into
 * the engine on the event thread. A read pass cuts the packets already buffered, asks the device
 * for the bytes the next one lacks, and repeats until a read is pending, a limit is reached or
 * reading ends. Writes leave from the head of a queue, and each finished request is handed to the
 * owning transport with its status. The owner's callbacks may restart or flush the engine in the
 * middle of a step, so counters and queue links are brought up to date before most of these calls
 * and checked again after them.
 */
#include "btclientserver/btdeviceiohandler.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "btclientserver/bttransport.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

// ---- DeviceIOTrigger_t ------------------------------------------------------------

DeviceIOTrigger_t::DeviceIOTrigger_t(const char* name, Function_t function, void* user_data)
    : EventTrigger_t(name, new DeviceIOReadiness_t(), true), m_function(function), m_user_data(user_data) {
  if (!Readiness()->Created()) ASSERT_FAILED("The device I/O readiness descriptors could not be created");
}

DeviceIOTrigger_t::~DeviceIOTrigger_t() {}

void DeviceIOTrigger_t::Triggered() {
  if (m_function != nullptr) m_function(m_user_data);
}

// ---- BTDeviceIOHandler_t ----------------------------------------------------------

namespace {
// A starting size only: MakeRoomForRead replaces the buffer when a read needs more, and it never
// shrinks.
constexpr int32 cInitialReadBuffer = 64;
constexpr int32 cDumpBytesPerLine = 32;
// Must agree with the "%.18s" in DumpReadBuffer, whose line buffer is sized from this constant.
constexpr int32 cMaxDumpPrefix = 18;
// A device that always has more (a relay with data queued) would hold the
// event thread in a read pass: after this much the pass ends with the trigger
// set, and the other triggers (clients, timers) have their turn first.
constexpr int32 cMaxBytesPerPass = 64 * 1024;
// Counted in packets too: with reads that take more than one packet, a pass
// of small packets would otherwise hand thousands of events to the clients
// before any of them is served.
constexpr int32 cMaxPacketsPerPass = 256;
}  // namespace

BTDeviceIOHandler_t::BTDeviceIOHandler_t(const char* read_trigger_name, const char* write_trigger_name)
    : m_read_trigger(read_trigger_name, &BTDeviceIOHandler_t::ReadTriggered, this),
      m_waiting_for_read(false),
      m_bytes_read(0),
      m_read_buffer(new uint8[cInitialReadBuffer]),
      m_read_buffer_capacity(cInitialReadBuffer),
      m_read_at(0),
      m_read_asked(0),
      m_write_trigger(write_trigger_name, &BTDeviceIOHandler_t::WriteTriggered, this),
      m_waiting_for_write(false),
      m_bytes_written(0),
      m_writes_to_abort(0),
      m_in_attempt_read(false),
      m_reads_held(false) {
  // Each record points at its own trigger's readiness, so a pending operation wakes the right
  // direction. Clear() keeps the pointer, so setting it once is enough.
  m_read_overlapped.event = m_read_trigger.Readiness();
  m_write_overlapped.event = m_write_trigger.Readiness();
}

BTDeviceIOHandler_t::~BTDeviceIOHandler_t() {
  // The deriving part is already destroyed here, so OwnerTransport() can no longer be called and
  // no one can be told about queued requests. Restart or FlushPendingWrites has to run before
  // destruction starts.
  ASSERT_TEXT(m_pending_write_buffers.CountItems() == 0, "m_pending_write_buffers.CountItems() == 0");
  ASSERT_TEXT((!m_waiting_for_read) && m_bytes_read == 0 && (!m_waiting_for_write) && m_bytes_written == 0,
              "(!m_waiting_for_read) && m_bytes_read == 0 && (!m_waiting_for_write) && m_bytes_written == 0");
  // Whatever is still queued belongs to the pool's records; free it rather
  // than leave it dangling.
  while (m_pending_write_buffers.CountItems() > 0) delete m_pending_write_buffers.RemoveHead();
  delete[] m_read_buffer;
}

// The call is virtual, so a deriving class that overrides AttemptRead is reached from the trigger
// too. The status is dropped because the trigger has no use for it.
void BTDeviceIOHandler_t::ReadTriggered(void* engine) { static_cast<BTDeviceIOHandler_t*>(engine)->AttemptRead(); }
void BTDeviceIOHandler_t::WriteTriggered(void* engine) {
  static_cast<BTDeviceIOHandler_t*>(engine)->AttemptWrite();
}

status_t BTDeviceIOHandler_t::AttemptRead() {
  // Callbacks made while cutting may ask for reading again. A nested pass would shift the buffer
  // under the outer one, so it returns at once and the outer loop carries on with the reading.
  ASSERT_TEXT(!m_in_attempt_read, "!m_in_attempt_read");
  if (m_in_attempt_read) return eSTAT_ok;
  m_in_attempt_read = true;
  const status_t status = ReadPass();
  m_in_attempt_read = false;
  return status;
}

// Each round starts with the cut, even on an empty buffer, because only the cut knows how many
// bytes to ask for. An engaged optional from a step ends the pass with that status, while an empty
// one lets it go on.
status_t BTDeviceIOHandler_t::ReadPass() {
  ReadPassCounts_t counts;
  for (;;) {
    int32 needed = 0;
    if (const std::optional<status_t> end = CutBufferedPackets(counts, needed)) return *end;
    int32 limit = 0;
    if (const std::optional<status_t> end = MakeRoomForRead(counts, needed, limit)) return *end;
    status_t read_status = eSTAT_ok;
    int32 bytes = 0;
    const bool completed = ReadOrCollect(limit, read_status, bytes);
    // Both outcomes mean that no read is under way any more. eSTAT_read_again brought no bytes, so
    // the next round simply starts a new read for the same need.
    if (completed || read_status == eSTAT_read_again) {
      m_waiting_for_read = false;
      if (!completed) continue;
      if (const std::optional<status_t> end = TakeReadBytes(counts, bytes)) return *end;
      continue;
    }
    // An empty result here is the line break case: the loop begins a new read and keeps what is
    // buffered.
    if (const std::optional<status_t> end = ReadNotCompleted(read_status)) return *end;
  }
}

// Cuts until the buffered bytes no longer hold a whole packet. With 10 bytes buffered, a 4-byte
// packet followed by 6 bytes of a 9-byte one, the first round uses 4 and moves 6 to the front; the
// second gets 9 back, stores it in needed and lets the pass read.
std::optional<status_t> BTDeviceIOHandler_t::CutBufferedPackets(ReadPassCounts_t& counts, int32& needed) {
  BTTransport_t* owner = OwnerTransport();
  DeviceIOReadiness_t* readiness = m_read_trigger.Readiness();
  for (;;) {
    int32 used = 0;
    const int32 offered = m_bytes_read;
    status_t status = ProcessReadData(m_read_buffer, offered, used);
    // On a serial line that recovers from unsupported packets, exactly three offered bytes are
    // treated as a consumed packet: used and status are rewritten so that the normal path below
    // removes them. With any other count the status stays an error and ends reading.
    if (status == eSTAT_unsupported_packet_type && owner->Owner()->RecoverFromUnsupported() && offered == 3 &&
        owner->IsSerialTransport()) {
      used = 3;
      owner->LogInfo("Ignoring Unsupported Packet");
      DumpReadBuffer("Ignored bytes:");
      readiness->Reset();
      status = eSTAT_ok;
    }
    // Clamped as well as asserted, since used becomes the source offset and the length of the
    // moves below.
    ASSERT(used >= 0 && used <= offered);
    if (used < 0) used = 0;
    if (used > offered) used = offered;

    if (!success(status)) {
      // The cutter wants no further cutting, which is a failure only if bytes are left over. With
      // 10 offered, 10 used gives eSTAT_ok, while 7 used leaves 3 to be dumped and gives
      // eSTAT_data_length_mismatch. The check against m_bytes_read covers a Restart made during
      // the cut.
      if (status == eSTAT_stop_cutting) {
        if (used > 0 && used <= m_bytes_read) {
          memmove(m_read_buffer, m_read_buffer + used, (size_t)(m_bytes_read - used));
          m_bytes_read -= used;
        }
      } else {
        owner->HandleReadError(status);
      }
      // Taken, like the dump, before the buffer is emptied, because the final status depends on
      // it.
      const bool remained = m_bytes_read > 0;
      DumpReadBuffer("Rejected bytes:");
      if (status == eSTAT_stop_cutting) status = remained ? (status_t)eSTAT_data_length_mismatch : (status_t)eSTAT_ok;
      m_bytes_read = 0;
      readiness->StopWatching();
      return status;
    }
    if (owner->Protocol().Protocol() == eBTTP_idle) {
      // The packet just cut closed the protocol.
      readiness->Reset();
      const bool bytes_left = used > 0 || offered - used > 0;
      m_bytes_read = 0;
      readiness->StopWatching();
      return bytes_left ? (status_t)eSTAT_io_device : (status_t)eSTAT_ok;
    }
    // A positive status is a total length and not an error. With 3 bytes buffered and a status of
    // 7, the read that follows has to bring at least 4.
    if (status > 0) {
      ASSERT_TEXT(used == 0, "status == eSTAT_ok");
      needed = status;
      return std::nullopt;
    }
    ASSERT_TEXT(used > 0, "bytes_used");
    if (used <= 0) {
      // A cutter that consumed nothing would be asked again for ever.
      owner->HandleReadError(eSTAT_data_length_mismatch);
      m_bytes_read = 0;
      readiness->StopWatching();
      return eSTAT_data_length_mismatch;
    }
    if (used > m_bytes_read) used = m_bytes_read;  // the consumer may have restarted the engine
    memmove(m_read_buffer, m_read_buffer + used, (size_t)(m_bytes_read - used));
    m_bytes_read -= used;
    // The 256th packet ends the pass, and setting the trigger brings the engine back without
    // waiting for the device. With a read under way the pass goes on instead, because that read
    // still has to be collected.
    if (++counts.cut >= cMaxPacketsPerPass && !m_waiting_for_read) {
      // The rest, buffered or still unread, in the next pass.
      readiness->Set();
      return eSTAT_ok;
    }
  }
}

// Decides whether this pass may read at all, then settles how far the buffer may fill and grows
// it. The limits and the hold apply only to starting a read; one already under way is let through
// to be collected.
std::optional<status_t> BTDeviceIOHandler_t::MakeRoomForRead(const ReadPassCounts_t& counts, int32 needed,
                                                             int32& limit) {
  DeviceIOReadiness_t* readiness = m_read_trigger.Readiness();
  // Checked before a read and not during it, so a pass can exceed the limit by what its last read
  // brings.
  if (counts.taken >= cMaxBytesPerPass && !m_waiting_for_read) {
    readiness->Set();
    return eSTAT_ok;
  }
  // While the hold lasts the descriptor is not watched, since waiting input would wake the engine
  // for nothing. The deadline alone brings it back, after 500 microseconds, to ask ReadsHeld()
  // again.
  if (!m_waiting_for_read && ReadsHeld()) {
    constexpr uint64 cHeldRecheckUs = 500;
    readiness->Reset();
    readiness->StopWatching();
    readiness->ArmDeadline(cHeldRecheckUs);
    m_reads_held = true;
    return eSTAT_ok;
  }
  // Only a deadline armed for a hold is cancelled here. Without the flag, a device's own time-out
  // for a pending read would be lost.
  if (m_reads_held) {
    readiness->CancelDeadline();
    m_reads_held = false;
  }
  // A need that is already met would ask the device for zero bytes, and a zero-byte completion
  // counts as end of input.
  ASSERT(needed > m_bytes_read);
  if (needed <= m_bytes_read) needed = m_bytes_read + 1;
  // What the buffer may hold once this read is in: what the cut needs, or
  // more where the device lets a read take the packets behind it.
  limit = needed;
  // Read-ahead only ever raises the limit. With 3 bytes buffered and 7 needed, an allowance of 512
  // gives 515, while 0 leaves it at 7.
  const int32 ahead = ReadAheadBytes();
  if (ahead > 0 && limit < m_bytes_read + ahead) limit = m_bytes_read + ahead;
  if (m_read_buffer_capacity < limit) {
    // Rounds to a multiple of 16 with at least 17 bytes to spare, so slowly growing needs don't
    // reallocate each time: a limit of 65 gives 96, and 100 gives 128.
    const int32 capacity = ((limit + 32) / 16) * 16;
    uint8* buffer = new uint8[capacity];
    if (m_bytes_read > 0) memcpy(buffer, m_read_buffer, (size_t)m_bytes_read);
    delete[] m_read_buffer;
    m_read_buffer = buffer;
    m_read_buffer_capacity = capacity;
  }
  return std::nullopt;
}

// Starts a read or, when one is under way, asks how it went. Returns true once the read has
// completed, even with 0 bytes; otherwise read_status tells why not.
bool BTDeviceIOHandler_t::ReadOrCollect(int32 limit, status_t& read_status, int32& bytes) {
  DeviceIOReadiness_t* readiness = m_read_trigger.Readiness();
  if (!m_waiting_for_read) {
    readiness->Reset();
    // Place and length are remembered because FlushReadBytesToLog can empty the buffer while the
    // read is pending, after which m_bytes_read no longer tells where the new bytes land.
    m_read_at = m_bytes_read;
    m_read_asked = limit - m_bytes_read;
    return InitiateRead(m_read_buffer + m_read_at, m_read_asked, read_status, bytes, m_read_overlapped,
                        m_bytes_read == 0);
  }
  const bool completed = GetReadCompletionStatus(m_read_overlapped, read_status, bytes);
  if (completed) {
    if (OwnerTransport()->RawByteMode() && bytes > 0) LogRawRead(m_read_buffer + m_read_at, bytes);
    readiness->Reset();
  }
  return completed;
}

// Adds what the read brought to the buffered bytes, or treats a completion without bytes as end of
// input. An empty result sends the pass back to cutting.
std::optional<status_t> BTDeviceIOHandler_t::TakeReadBytes(ReadPassCounts_t& counts, int32 bytes) {
  BTTransport_t* owner = OwnerTransport();
  if (bytes <= 0) {
    // On a recovering serial line, a partial packet that starts with this byte is dropped and
    // reading goes on, so the end of input is not reported as an error.
    if (owner->IsSerialTransport() && owner->Owner()->RecoverFromUnsupported() && m_bytes_read > 0 &&
        m_read_buffer[0] == 3) {
      owner->LogInfo("Ignoring end-of-file scenario");
      DumpReadBuffer("Ignored bytes:");
      m_bytes_read = 0;
      return std::nullopt;
    }
    owner->HandleReadError(eSTAT_handle_eof);
    DumpReadBuffer("Rx before timeout:");
    // The device is asked only when a packet had been begun. End of input on an empty buffer
    // always ends reading.
    if (m_bytes_read > 0 && ReadOnAfterCutPacket()) {
      // The controller's next packets are the ones after the cut one.
      m_bytes_read = 0;
      return std::nullopt;
    }
    m_read_trigger.Readiness()->StopWatching();
    return eSTAT_handle_eof;
  }
  // Keeps the count within the room made for it: m_read_at plus m_read_asked is the limit the
  // buffer was sized for.
  if (bytes > m_read_asked) bytes = m_read_asked;
  // The bytes in front of the read were logged and dropped while it was
  // under way (FlushReadBytesToLog): its bytes join what is buffered now.
  if (m_read_at != m_bytes_read) memmove(m_read_buffer + m_bytes_read, m_read_buffer + m_read_at, (size_t)bytes);
  // For example, a read placed at offset 3 brings 4 bytes after the 3 in front were flushed: they
  // move from offsets 3 to 6 down to 0 to 3, and the count becomes 4.
  m_bytes_read += bytes;
  counts.taken += bytes;
  return std::nullopt;
}

std::optional<status_t> BTDeviceIOHandler_t::ReadNotCompleted(status_t read_status) {
  // Cleared for every outcome and set again only for a pending read, so a break or a failure
  // leaves the engine free to start a new one.
  m_waiting_for_read = false;
  if (read_status == eSTAT_comm_break) return std::nullopt;
  if (read_status == eSTAT_io_pending) {
    m_waiting_for_read = true;
    return eSTAT_ok;
  }
  DeviceIOReadiness_t* readiness = m_read_trigger.Readiness();
  // The trigger is silenced before the owner hears of the error, so that anything the owner's
  // handler does to it is not undone afterwards.
  readiness->Reset();
  readiness->StopWatching();
  OwnerTransport()->HandleReadError(read_status);
  DumpReadBuffer("Rx before error:");
  return read_status;
}

// Works through the queue until a write is pending or nothing is left. m_bytes_written is the
// position inside the head request: if a 10-byte head gets 4 bytes out, the next round offers the
// remaining 6 from offset 4, without preparing or logging it again.
void BTDeviceIOHandler_t::AttemptWrite() {
  DeviceIOReadiness_t* readiness = m_write_trigger.Readiness();
  for (;;) {
    TransportWriteRequest_t* head = m_pending_write_buffers.Head();
    if (head == nullptr) {
      ASSERT(!m_waiting_for_write);
      m_waiting_for_write = false;
      readiness->Reset();
      readiness->StopWatching();
      return;
    }
    status_t status = eSTAT_ok;
    int32 bytes = 0;
    bool completed;
    if (!m_waiting_for_write) {
      readiness->Reset();
      const bool first = m_bytes_written == 0;
      // When several requests went out together the head may have changed or be partly written, so
      // the loop looks at the queue afresh.
      if (first && WriteQueuedTogether()) continue;
      if (first) PrepareWrite(head);
      completed = InitiateWrite(head->Data() + m_bytes_written, head->Size() - m_bytes_written, status, bytes,
                                m_write_overlapped, head->DataContext());
      // Logged after the first attempt whatever came of it, so a packet whose write is still
      // pending is already in the log.
      if (first) LogWrittenPacket(head);
    } else {
      completed = GetWriteCompletionStatus(m_write_overlapped, status, bytes);
      if (completed) readiness->Reset();
    }

    m_waiting_for_write = false;
    if (completed) {
      const int32 left = head->Size() - m_bytes_written;
      // No progress on a request with bytes left is reported as end of file, which also keeps the
      // loop from retrying for ever. An empty request has nothing left, so it falls to the last
      // branch and completes with eSTAT_ok.
      if (bytes == 0 && left > 0) {
        CompleteHeadWrite(eSTAT_handle_eof);
      } else if (bytes > left) {
        ASSERT(bytes <= left);
        CompleteHeadWrite(eSTAT_io_device);
      } else {
        m_bytes_written += bytes;
        if (m_bytes_written >= head->Size()) CompleteHeadWrite(eSTAT_ok);
      }
      continue;
    }
    // Both are taken to mean "not finished yet": the request stays at the head and the next firing
    // asks for its completion again.
    if (status == eSTAT_unknown_error || status == eSTAT_io_incomplete) status = eSTAT_io_pending;
    if (status == eSTAT_io_pending) {
      m_waiting_for_write = true;
      return;
    }
    // Silenced before the completion, which calls the owner. The failed request is gone after that
    // and the loop tries the next one.
    readiness->Reset();
    readiness->StopWatching();
    CompleteHeadWrite(status);
  }
}

// Gathers an unbroken run from the head, at most 16 requests, and stops at the first that is empty
// or not gatherable, so nothing overtakes a request queued before it. A run of one is left to the
// ordinary write.
bool BTDeviceIOHandler_t::WriteQueuedTogether() {
  constexpr int32 cMaxGathered = 16;
  TransportWriteRequest_t* requests[cMaxGathered];
  struct iovec parts[cMaxGathered];
  int32 count = 0;
  const int32 queued = m_pending_write_buffers.CountItems();
  for (TransportWriteRequest_t* request = m_pending_write_buffers.Head();
       request != nullptr && count < queued && count < cMaxGathered; request = request->Next()) {
    if (request->Size() <= 0 || !WritesGathered(request)) break;
    requests[count++] = request;
  }
  if (count < 2) return false;
  for (int32 i = 0; i < count; i++) {
    PrepareWrite(requests[i]);
    parts[i].iov_base = requests[i]->Data();
    parts[i].iov_len = (size_t)requests[i]->Size();
  }
  int32 bytes = 0;
  // False has to mean that no byte was taken, because the caller then writes the head from its
  // beginning.
  if (!InitiateGatheredWrite(parts, count, bytes) || bytes <= 0) return false;
  // As one at a time would: each request logged as its first byte goes,
  // completed once its last has gone, in queue order.
  for (int32 i = 0; i < count && bytes > 0; i++) {
    TransportWriteRequest_t* request = requests[i];
    // A completion may have reset the engine and flushed the queue.
    if (m_pending_write_buffers.Head() != request || m_bytes_written != 0) break;
    LogWrittenPacket(request);
    // With requests of 10, 20 and 30 bytes and 25 written, the first is completed and 15 remain.
    // The second is logged and left at the head with m_bytes_written at 15, so AttemptWrite goes
    // on with its last 5 bytes. The third is neither logged nor completed yet.
    if (bytes < request->Size()) {
      m_bytes_written = bytes;
      break;
    }
    bytes -= request->Size();
    CompleteHeadWrite(eSTAT_ok);
  }
  return true;
}

void BTDeviceIOHandler_t::LogWrittenPacket(const TransportWriteRequest_t* request) {
  BTTransport_t* owner = OwnerTransport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  const uint16 context = request->DataContext();
  const uint8* data = request->Data();
  const int32 size = request->LoggedSize();
  // One request can carry several SCO packets, each with a 3-byte header whose last byte is the
  // payload length, and each is logged on its own. With a size of 14, a first length byte of 5
  // gives 8 bytes; a second of 9 would need 12 but is cut to the 6 that are left. A tail shorter
  // than a header is not logged.
  if (context == (cBDC_sco_data | cBDC_tx)) {
    int32 offset = 0;
    while (offset + 3 <= size) {
      int32 length = data[offset + 2] + 3;
      if (offset + length > size) length = size - offset;
      owner->Owner()->LogPacket(owner->Identifier(), data + offset, length, context, nullptr, now);
      offset += length;
    }
    return;
  }
  ASSERT_TEXT((context & cBDC_tx) || (context == cBDC_raw_bytes), "(context & cBDC_tx) || ( context == cBDC_raw_bytes)");
  // The leading transport byte is skipped and its flag removed from the context, so the logged
  // packet looks the same as one sent without it.
  if (context & cBDC_includes_uart_tran_header) {
    if (size >= 1)
      owner->Owner()->LogPacket(owner->Identifier(), data + 1, size - 1,
                                (uint16)(context & ~cBDC_includes_uart_tran_header), nullptr, now);
    return;
  }
  owner->Owner()->LogPacket(owner->Identifier(), data, size, context, nullptr, now);
}

void BTDeviceIOHandler_t::LogRawRead(const uint8* bytes, int32 count) {
  BTTransport_t* owner = OwnerTransport();
  owner->LogText("Read %0d bytes from transport: ", (int)count);
  // Six blanks, three characters for each of 32 bytes and the terminator: a full line fits
  // exactly. A read of 40 bytes takes two lines, of 32 and 8.
  char line[6 + cDumpBytesPerLine * 3 + 1];
  for (int32 start = 0; start < count; start += cDumpBytesPerLine) {
    int32 pos = snprintf(line, sizeof(line), "      ");
    for (int32 i = start; i < count && i < start + cDumpBytesPerLine; i++)
      pos += snprintf(line + pos, sizeof(line) - (size_t)pos, "%02X ", bytes[i]);
    owner->LogInfo(line);
  }
}

// The request stays in the queue until it is passed to the owner's HandleWriteCompleted, so it
// must remain valid until then.
void BTDeviceIOHandler_t::QueueWrite(TransportWriteRequest_t* request) {
  if (request == nullptr) return;
  m_pending_write_buffers.AddTail(request);
  // A longer queue needs no push: its head is already being written or has a trigger on the way,
  // and AttemptWrite continues until the queue is empty.
  if (m_pending_write_buffers.CountItems() == 1) m_write_trigger.SetSoftTrigger();
}

// Both directions are made idle before the queue is flushed, because flushing calls the owner,
// which must find a consistent engine. m_in_attempt_read is left alone: a Restart from inside a
// read pass must not let a second pass in.
void BTDeviceIOHandler_t::Restart(bool keep_last_write, bool keep_read_bytes) {
  DeviceIOReadiness_t* read_readiness = m_read_trigger.Readiness();
  DeviceIOReadiness_t* write_readiness = m_write_trigger.Readiness();
  read_readiness->Reset();
  read_readiness->StopWatching();
  read_readiness->CancelDeadline();
  write_readiness->Reset();
  write_readiness->StopWatching();
  write_readiness->CancelDeadline();
  m_read_overlapped.Clear();
  m_write_overlapped.Clear();
  m_waiting_for_read = false;
  m_reads_held = false;
  if (!keep_read_bytes) m_bytes_read = 0;
  m_waiting_for_write = false;
  m_bytes_written = 0;
  FlushPendingWrites(keep_last_write);
}

namespace {
// A write that ends the protocol and may complete although the line goes away.
bool EndsProtocol(const TransportWriteRequest_t* request) {
  const uint8* data = request->Data();
  int32 size = request->Size();
  // The length is tested before the bytes are read. With the transport byte the match is 01 2E FC
  // 00, and without it 2E FC 00, the opcode being little-endian.
  if (request->Kind() == cBDC_hci_command) {
    int32 offset = 0;
    if (request->IncludesUARTHeader()) {
      if (size < 1 || data[0] != 1) return false;
      offset = 1;
    }
    return size - offset == 3 && data[offset] == 0x2E && data[offset + 1] == 0xFC && data[offset + 2] == 0x00;
  }
  if (request->Kind() == cBDC_download_reset) {
    if (size >= 1 && data[0] == 'Z') return true;
    // This is the end-of-file record of the Intel HEX format. Only line ends may follow it: with
    // "\r\n" behind it the request matches, but with another record behind it the request does
    // not.
    static const char end_record[] = ":00000001FF";
    const int32 length = (int32)sizeof(end_record) - 1;
    if (size < length || memcmp(data, end_record, (size_t)length) != 0) return false;
    for (int32 i = length; i < size; i++)
      if (data[i] != '\r' && data[i] != '\n') return false;
    return true;
  }
  return false;
}
}  // namespace

void BTDeviceIOHandler_t::FlushPendingWrites(bool keep_last_write) {
  BTTransport_t* owner = OwnerTransport();
  // Only the head is considered, as it alone can have reached the device by now.
  if (keep_last_write && m_pending_write_buffers.CountItems() > 0 && EndsProtocol(m_pending_write_buffers.Head()))
    owner->HandleWriteCompleted(m_pending_write_buffers.RemoveHead(), eSTAT_ok);
  // Requests leave the queue before the owner is called, and the count is read afresh each time,
  // so one queued from inside the callback is flushed as well.
  while (m_pending_write_buffers.CountItems() > 0)
    owner->HandleWriteCompleted(m_pending_write_buffers.RemoveHead(), eSTAT_aborted_transport_shutdown);
}

void BTDeviceIOHandler_t::CompleteHeadWrite(status_t status) {
  BTTransport_t* owner = OwnerTransport();
  if (m_pending_write_buffers.CountItems() == 0) return;
  if (!success(status)) {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    owner->HandleWriteError(status, now);
  }
  // The head is unlinked and the position cleared before the owner is told, so a callback that
  // queues or flushes sees the next request untouched.
  TransportWriteRequest_t* head = m_pending_write_buffers.RemoveHead();
  m_bytes_written = 0;
  owner->HandleWriteCompleted(head, status);
  // Copied and cleared first, so that a completion nested in these callbacks does not abort a
  // second time.
  int32 to_abort = m_writes_to_abort;
  m_writes_to_abort = 0;
  while (to_abort-- > 0 && m_pending_write_buffers.CountItems() > 0)
    owner->HandleWriteCompleted(m_pending_write_buffers.RemoveHead(), eSTAT_device_was_reset);
}

// A head that is under way or partly sent cannot be withdrawn, so only the requests behind it are
// counted and aborted when it finishes. With 4 queued the count is 3, and requests queued after
// the reset are spared.
void BTDeviceIOHandler_t::AbortWritesOnReset() {
  if (m_waiting_for_write || m_bytes_written > 0) {
    m_writes_to_abort = m_pending_write_buffers.CountItems() - 1;
    if (m_writes_to_abort < 0) m_writes_to_abort = 0;
    return;
  }
  while (m_pending_write_buffers.CountItems() > 0) CompleteHeadWrite(eSTAT_device_was_reset);
}

// Works in three rounds: collect, unlink, then report. Unlinking during the walk would break
// Next(), and the owner's callbacks may change the queue.
void BTDeviceIOHandler_t::AbortACLWritesOfHandle(uint16 handle) {
  BTTransport_t* owner = OwnerTransport();
  std::vector<TransportWriteRequest_t*> lost;
  TransportWriteRequest_t* request = m_pending_write_buffers.Head();
  // A head under way is passed over, as its bytes may already be on their way to the device.
  if (request != nullptr && (m_waiting_for_write || m_bytes_written > 0)) request = request->Next();
  for (; request != nullptr; request = request->Next()) {
    if (request->Kind() != cBDC_acl_data) continue;
    const int32 offset = request->IncludesUARTHeader() ? 1 : 0;
    if (request->Size() < offset + 2) continue;
    // The handle is the low 12 bits of the first two bytes, with flags above it: bytes 2A 20 read
    // as 0x202A and match handle 0x02A.
    if ((ReadUINT16LittleEndian(request->Data() + offset) & 0x0FFF) == handle) lost.push_back(request);
  }
  for (TransportWriteRequest_t* item : lost) m_pending_write_buffers.RemoveItem(item);
  for (TransportWriteRequest_t* item : lost) owner->HandleWriteCompleted(item, eSTAT_connection_lost);
}

void BTDeviceIOHandler_t::FlushReadBytesToLog(uint16 data_context, const TimeStamp_t& timestamp) {
  // A read under way keeps its place in the buffer; what it brings moves to
  // the front when it completes.
  if (m_bytes_read <= 0) return;
  BTTransport_t* owner = OwnerTransport();
  owner->Owner()->LogPacket(owner->Identifier(), m_read_buffer, m_bytes_read, data_context, nullptr, timestamp);
  m_bytes_read = 0;
}

// Only shows the bytes and leaves them buffered, so callers dump before they clear m_bytes_read.
// An empty buffer logs nothing, not even the prefix.
void BTDeviceIOHandler_t::DumpReadBuffer(const char* prefix) {
  if (prefix == nullptr) prefix = "";
  ASSERT((int32)strlen(prefix) <= cMaxDumpPrefix);
  BTTransport_t* owner = OwnerTransport();
  // 18 characters of prefix, three for each of 32 bytes and the terminator make 115. The format
  // cuts a longer prefix at 18, so the line still fits.
  char line[cMaxDumpPrefix + cDumpBytesPerLine * 3 + 1];
  for (int32 start = 0; start < m_bytes_read; start += cDumpBytesPerLine) {
    int32 pos = snprintf(line, sizeof(line), "%.18s", prefix);
    for (int32 i = start; i < m_bytes_read && i < start + cDumpBytesPerLine; i++)
      pos += snprintf(line + pos, sizeof(line) - (size_t)pos, " %02X", m_read_buffer[i]);
    owner->LogInfo(line);
  }
}
