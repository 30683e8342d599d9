#pragma once
// One write towards a device, and the pool the server recycles them through.
// A write request may be tied to the client request that caused it: the
// request then completes only after its last write has finished.
#include "btprotocol/bttransportpacket.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class BTCommandContainer_t;

class TransportWriteRequest_t : public LinkedListNode_t<TransportWriteRequest_t> {
 public:
  TransportWriteRequest_t();
  // Detaches the request from its command and frees the buffer.
  ~TransportWriteRequest_t();
  TransportWriteRequest_t(const TransportWriteRequest_t&) = delete;
  TransportWriteRequest_t& operator=(const TransportWriteRequest_t&) = delete;

  // Makes room for size bytes (capacity = size rounded up to even; a smaller
  // buffer is replaced), stores size and context, associates the command when
  // one is given (BTCommandContainer_t::AssociateWriteRequest) and clears the
  // completion flag and the client id. Returns the data. A negative size
  // counts as 0.
  uint8* Init(int32 size, uint16 data_context, BTCommandContainer_t* command);

  uint8* Data() { return m_data; }
  const uint8* Data() const { return m_data; }
  int32 Size() const { return m_size; }
  int32 Capacity() const { return m_capacity; }
  uint16 DataContext() const { return m_data_context; }
  // The kind without cBDC_tx and cBDC_includes_uart_tran_header.
  uint16 Kind() const { return (uint16)(m_data_context & cBDC_kind_mask); }
  bool IncludesUARTHeader() const { return (m_data_context & cBDC_includes_uart_tran_header) != 0; }

  // Appends one byte within the capacity (the H4 pad byte uses the spare byte
  // of an odd-sized request). False, and nothing changes, without room.
  bool AppendByte(uint8 value);
  // Shortens the request (0 <= size <= Size(), asserted).
  void Truncate(int32 size);

  BTCommandContainer_t* AssociatedCommand() const { return m_associated_command; }
  // A request that already has a command is an assertion.
  void AssociateCommand(BTCommandContainer_t* command);
  // The command must be the associated one (asserted); clears it.
  void DisassociateCommand(BTCommandContainer_t* command);
  // Dissociates from whatever command holds the request (through the
  // command, so that its list forgets the request too).
  void DetachFromCommand();

  bool ReportCompletion() const { return m_report_completion; }
  void SetReportCompletion(bool report) { m_report_completion = report; }
  uint32 ClientID() const { return m_client_id; }
  void SetClientID(uint32 client_id) { m_client_id = client_id; }
  // How many of the bytes the packet log shows as the packet; the rest go
  // out with it but are not part of the message (a filler the line needs).
  // All of them unless set since Init.
  int32 LoggedSize() const { return m_logged_size >= 0 && m_logged_size < m_size ? m_logged_size : m_size; }
  void SetLoggedSize(int32 size) { m_logged_size = size; }

  // Keeps the bytes between the old head and the old tail and replaces head
  // and tail. New size = new head + (size - old head - old tail) + new tail;
  // a buffer too small is replaced by one of exactly the new size, otherwise
  // the work is done in place. Lengths that do not fit the request are an
  // assertion and change nothing.
  void ReplaceHeadAndTail(int32 old_head_length, const uint8* new_head, int32 new_head_length,
                          int32 old_tail_length, const uint8* new_tail, int32 new_tail_length);

 private:
  uint8* m_data;
  int32 m_capacity;
  int32 m_size;
  uint16 m_data_context;
  BTCommandContainer_t* m_associated_command;
  bool m_report_completion;
  uint32 m_client_id;
  int32 m_logged_size = -1;
};

// Free write requests by size class, last in first out; used on the server's
// event thread only.
class WriteRequestPool_t {
 public:
  WriteRequestPool_t();
  // Frees the records on the free lists (never one in use).
  ~WriteRequestPool_t();
  WriteRequestPool_t(const WriteRequestPool_t&) = delete;
  WriteRequestPool_t& operator=(const WriteRequestPool_t&) = delete;

  // The most recently released request of the size's class, or a new empty
  // one; the caller fills it with Init.
  TransportWriteRequest_t* Allocate(int32 size);
  // Detaches the request from its command, then files it by its capacity.
  void Release(TransportWriteRequest_t* request);

  int32 CountFree(int32 size_class) const;

 private:
  LinkedList_t<TransportWriteRequest_t> m_free[cTransportPoolClasses];
};
