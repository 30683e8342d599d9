#pragma once
// The serial port's error word and status block, read and cleared as one call
// (what a Windows program gets from ClearCommError).
#include <cstdint>

// Bits of the error word.
enum : uint32_t {
  CE_RXOVER = 0x0001,    // input buffer overflow
  CE_OVERRUN = 0x0002,   // character-buffer overrun in the UART
  CE_RXPARITY = 0x0004,  // parity error
  CE_FRAME = 0x0008,     // framing error
  CE_BREAK = 0x0010,     // break condition
  CE_TXFULL = 0x0100,    // output buffer full
  CE_PTO = 0x0200,       // parallel device time-out
  CE_IOE = 0x0400,       // I/O error talking to the device
  CE_DNS = 0x0800,       // parallel device not selected
  CE_OOP = 0x1000,       // parallel device out of paper
  CE_MODE = 0x8000,      // mode not supported, or the handle is not valid
};

// Flag bits of CommStatusBlock_t::flags, lowest first.
enum : uint32_t {
  eCOMSTAT_cts_hold = 0x01,   // fCtsHold: transmission waits for CTS
  eCOMSTAT_dsr_hold = 0x02,   // fDsrHold
  eCOMSTAT_rlsd_hold = 0x04,  // fRlsdHold
  eCOMSTAT_xoff_hold = 0x08,  // fXoffHold
  eCOMSTAT_xoff_sent = 0x10,  // fXoffSent
  eCOMSTAT_eof = 0x20,        // fEof
  eCOMSTAT_txim = 0x40,       // fTxim
};

struct CommStatusBlock_t {
  uint32_t flags;     // eCOMSTAT_ bits
  uint32_t cbInQue;   // bytes received and not yet read
  uint32_t cbOutQue;  // bytes written and not yet sent
};

// Reads and clears the port's error word and fills the status block. Returns
// non-zero on success and 0 when the descriptor is not a serial port that
// keeps error counters (a pseudo-terminal, for instance); then the error word
// and the block are 0 and the last error is left unchanged.
//
// The error word holds the errors counted by the driver since the previous
// call on the same port (frame, overrun, parity, break, buffer overrun), or
// since PlatformCommErrorBaseline. On the first call for a port without a
// baseline, every error the driver has counted since it started is reported.
// The hold flags are known only for CTS (set when hardware flow control is on
// and CTS is low); the others are 0.
int PlatformClearCommError(int fd, uint32_t* error_word, CommStatusBlock_t* status_block);

// Takes the driver's current error counts as the starting point of the next
// PlatformClearCommError for the port: call it right after opening the port.
void PlatformCommErrorBaseline(int fd);

// A port whose descriptor is no serial device (the in-process fake port)
// tells where its error word comes from: PlatformClearCommError on that
// descriptor then calls source(context, ...) instead of asking the driver. A
// null source removes the entry; the port removes it before it closes the
// descriptor.
typedef int (*CommErrorSource_t)(void* context, uint32_t* error_word, CommStatusBlock_t* status_block);
void PlatformSetCommErrorSource(int fd, CommErrorSource_t source, void* context);
