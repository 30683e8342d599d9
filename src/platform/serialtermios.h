#pragma once
// The line settings the serial port layer hands to the kernel. Kept apart
// from serialport.cpp because the kernel's termios2 (needed for rates that
// have no B-constant) cannot share a translation unit with <termios.h>.
#include <cstdint>

struct SerialLineSettings_t {
  uint32_t baud_rate = 0;
  uint8_t byte_size = 8;    // 5..8
  uint8_t parity = 0;       // NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY
  bool two_stop_bits = false;  // 1.5 stop bits with 5 data bits
  bool parity_check = false;   // INPCK
  bool hardware_flow = false;  // CRTSCTS
  bool xon_out = false;        // IXON
  bool xon_in = false;         // IXOFF
  char xon_char = 0x11;
  char xoff_char = 0x13;
};

// Each returns 0 or the errno of the failed call.
int SerialTermiosMakeRaw(int fd);
int SerialTermiosGet(int fd, SerialLineSettings_t& settings);
int SerialTermiosSet(int fd, const SerialLineSettings_t& settings);
// Drops received bytes not yet read (input) and written bytes not yet sent
// (output).
int SerialTermiosFlush(int fd, bool input, bool output);
