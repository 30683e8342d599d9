#pragma once
// The packet log's view of the throughput test status records (data
// contexts 0x0100 transmit, 0x0101 receive): their fields as named values.
#include "win32support/supportdefs.h"

class BTPacketDecoder_t;

// Registers the two decoders with the packet decoder.
void InstallThroughputTestDecoders();

// One record whose size has been checked; only the calls are made when not
// rendering.
status_t DecodeThroughputTxResults(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size, bool render);
status_t DecodeThroughputRxResults(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size, bool render);
