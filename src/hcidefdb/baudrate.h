#pragma once
// The controller's 16-bit UART clock register value for a baud rate, from its
// 24 MHz reference, and back. The serial transport programs it; definition
// expressions (EncodeBaudRate, DecodeBaudRate) and the command parameters
// dialog use it too.
#include "win32support/supportdefs.h"

// False for a rate below 75 or above 8,000,000 (the value is then left as it
// was) and for a rate whose divider does not fit the register (the value is
// stored anyway).
bool EncodeBaudRate(uint32 baud_rate, uint16* register_value);
// The roundest rate that the controller programs to the same register value.
uint32 DecodeBaudRate(uint16 register_value);
