#pragma once
// What the ACL part of a transport needs of a running throughput test. The
// transmit and receive tests derive from these bases; the ACL part owns the
// running tests, hands them credits and received data, and ends them when
// their link, the device or the transport goes away.
#include "win32support/supportdefs.h"

class ThroughputTxRxTestManager_t {
 public:
  ThroughputTxRxTestManager_t(uint16 handle, uint32 client_id, bool isochronous)
      : m_handle(handle), m_client_id(client_id), m_isochronous(isochronous) {}
  virtual ~ThroughputTxRxTestManager_t() = default;
  ThroughputTxRxTestManager_t(const ThroughputTxRxTestManager_t&) = delete;
  ThroughputTxRxTestManager_t& operator=(const ThroughputTxRxTestManager_t&) = delete;

  // Negative when the test could not be set up.
  status_t InitStatus() const { return m_init_status; }
  uint16 ConnectionHandle() const { return m_handle; }
  uint32 ClientID() const { return m_client_id; }
  bool IsIsochronous() const { return m_isochronous; }

  // The link of the test is gone (or the device was reset): the test reports
  // its end with the status. The ACL part deletes it afterwards.
  virtual void ConnectionLost(status_t status) = 0;
  virtual void ReportStatus() = 0;
  virtual void SetReportInterval(uint32 interval) = 0;

 protected:
  status_t m_init_status = 0;

 private:
  uint16 m_handle;
  uint32 m_client_id;
  bool m_isochronous;
};

class ThroughputTxTestManager_t : public ThroughputTxRxTestManager_t {
 public:
  using ThroughputTxRxTestManager_t::ThroughputTxRxTestManager_t;
  // Writes what the free credits allow (through SendInternalACLData); true
  // when it wrote anything.
  virtual bool EnqueueWrites(uint16 buffer_size, uint16 max_credits, uint64 now_us) = 0;
  // Credits of this test's handle came back.
  virtual void HandleWriteCompleted(uint16 returned, uint64 now_us) = 0;
  virtual uint16 WritesInFlight() const = 0;
  // When the test last wrote data (isochronous tests are served oldest first).
  virtual uint64 LastDataTime() const = 0;

  bool WaitingForFirstRx() const { return m_wait_for_first_rx; }
  void SetWaitForFirstRx(bool wait) { m_wait_for_first_rx = wait; }

 private:
  bool m_wait_for_first_rx = false;
};

class ThroughputRxTestManager_t : public ThroughputTxRxTestManager_t {
 public:
  using ThroughputTxRxTestManager_t::ThroughputTxRxTestManager_t;
  // One received ACL packet of this test's handle (4-byte header and data).
  virtual void HandleACLDataReceived(const uint8* packet, int32 length) = 0;
};
