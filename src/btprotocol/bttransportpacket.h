#pragma once
// What every byte sequence crossing a transport is tagged with (the data
// context), and the logged packet that carries one of them through the
// logging pipeline into the log file, the multicast feed and the log windows.
// Logged packets are recycled through a pool of six size classes.
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"

class ReportDescriptor_t;

// Data context: the low twelve bits are the kind, two flag bits above.
enum : uint16 {
  // The packet was written to the device; absent on received packets.
  cBDC_tx = 0x1000,
  // Write requests only: the buffer begins with the one-byte UART packet type.
  // Never in a logged packet (the writer strips the byte and the flag).
  cBDC_includes_uart_tran_header = 0x2000,
  cBDC_kind_mask = 0x0FFF,

  cBDC_hci_command = 0x001,
  cBDC_hci_event = 0x002,
  cBDC_acl_data = 0x003,
  cBDC_sco_data = 0x004,
  cBDC_diag_command = 0x005,
  cBDC_diag_event = 0x006,
  cBDC_diag_running_counts = 0x007,
  cBDC_slip_frame = 0x011,
  cBDC_slip_frame_out_of_sequence = 0x012,
  cBDC_slip_frame_invalid = 0x013,
  cBDC_l2cap_data = 0x020,
  cBDC_download_autobaud = 0x030,
  cBDC_download_launch_announcement = 0x031,
  cBDC_download_minidriver_write = 0x032,
  cBDC_download_minidriver_launch = 0x033,
  cBDC_download_setup = 0x034,
  cBDC_download_firmware = 0x035,
  cBDC_download_config = 0x036,
  cBDC_download_reset = 0x037,
  cBDC_download_manual = 0x038,
  cBDC_download_protocol_violation = 0x039,
  // Bytes written in raw-byte mode: the only kind a write request may carry
  // without cBDC_tx.
  cBDC_raw_bytes = 0x03A,
  cBDC_throughput_tx_results = 0x100,
  cBDC_throughput_rx_results = 0x101,
  cBDC_sco_tx_results = 0x102,
  cBDC_sco_rx_results = 0x103,
  // An information line: text with its terminating NUL.
  cBDC_info_log = 0x200,
  // The 4-byte little-endian status of a failed read / write.
  cBDC_read_error = 0x201,
  cBDC_write_error = 0x202,
};

// The size class (0..5) of a byte count: up to 20, 40, 90, 180, 360, more.
int32 TransportPoolSizeClass(int32 size);
enum : int32 { cTransportPoolClasses = 6 };

// Counted references of a HID report descriptor, through the hooks the HID
// profile installs; without them these do nothing.
void AddReportDescriptorReference(ReportDescriptor_t* descriptor);
void ReleaseReportDescriptorReference(ReportDescriptor_t* descriptor);
typedef void (*ReportDescriptorReferenceHook_t)(ReportDescriptor_t* descriptor);
void SetReportDescriptorReferenceHooks(ReportDescriptorReferenceHook_t add, ReportDescriptorReferenceHook_t release);

// One logged packet.
class BTTransportPacket_t : public LinkedListNode_t<BTTransportPacket_t> {
 public:
  enum : int32 { cMaxNotes = 64 };

  // Empty: no buffers, no descriptor, no notes.
  BTTransportPacket_t();
  ~BTTransportPacket_t();
  BTTransportPacket_t(const BTTransportPacket_t&) = delete;
  BTTransportPacket_t& operator=(const BTTransportPacket_t&) = delete;

  // Fills the record for reuse. The name buffer stays while the name is
  // shorter than its capacity (else exactly length + 1 bytes); the data
  // buffer stays while it holds the size (else exactly size bytes). Takes a
  // reference on the descriptor (a record that still holds one is an
  // assertion), sets the line count to 0 and replaces every note by the first
  // note when one is given. A negative size counts as 0.
  void Set(const char* transport_name, const TimeStamp_t& timestamp, const uint8* data, int32 size,
           uint16 data_context, ReportDescriptor_t* report_descriptor, const char* first_note);
  // Appends a copy; null is ignored, a 65th note is dropped.
  void AddNote(const char* text);
  void ReleaseReportDescriptor();
  // Moves the data into a buffer of exactly the size when the capacity
  // exceeds it by more than 20 bytes.
  void Compact();

  int32 Capacity() const { return m_data_capacity; }
  const uint8* Data() const { return m_data; }
  int32 Size() const { return m_size; }
  const char* TransportName() const { return m_transport_name; }
  uint16 DataContext() const { return m_data_context; }
  ReportDescriptor_t* ReportDescriptor() const { return m_report_descriptor; }
  const TimeStamp_t& TimeStamp() const { return m_timestamp; }
  int32 CountNotes() const { return m_num_notes; }
  // Null outside 0 .. CountNotes() - 1.
  const char* NoteAt(int32 index) const;
  // The log window's display lines; reading it below 1 is an assertion.
  int32 LineCount() const;
  void SetLineCount(int32 lines) { m_line_count = lines; }

 private:
  void ClearNotes();

  int32 m_data_capacity;
  uint8* m_data;
  int32 m_size;
  int32 m_name_capacity;
  char* m_transport_name;
  uint16 m_data_context;
  ReportDescriptor_t* m_report_descriptor;
  TimeStamp_t m_timestamp;
  int32 m_line_count;
  char* m_notes[cMaxNotes];
  int16 m_num_notes;
};

// Free logged packets by size class, last in first out.
class PacketPool_t {
 public:
  PacketPool_t();
  // Frees the records on the free lists (never one in use).
  ~PacketPool_t();
  PacketPool_t(const PacketPool_t&) = delete;
  PacketPool_t& operator=(const PacketPool_t&) = delete;

  // The most recently released record of the size's class, or a new empty
  // one; the caller fills it with Set.
  BTTransportPacket_t* Allocate(int32 size);
  // Drops the descriptor reference, then files the record by its capacity.
  void Release(BTTransportPacket_t* packet);

  int32 CountFree(int32 size_class) const;

 private:
  LinkedList_t<BTTransportPacket_t> m_free[cTransportPoolClasses];
};
