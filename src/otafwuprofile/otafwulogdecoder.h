#pragma once
// Installs the update packet decoder in the packet log: the payload of every
// L2CAP frame on the update PSMs is decoded into named fields.
void RegisterOTAFWUDecoder();
