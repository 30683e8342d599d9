// libFuzzer target for the HCD file reader: any bytes as a file, then the
// meta getters and the RAM walk at addresses the file's own Write_RAM commands
// name. No crash, no read out of bounds, no assertion; a patched value reads back.
#include "download/hcdfile.h"
#include "imagefuzzsupport.h"
#include "win32support/byteorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string path = imagefuzz::WriteInput(data, size);
  HCDFile_t hcd;
  hcd.Read(path.c_str());  // on failure the object keeps what it read
  uint32 value = 0;
  hcd.GetMetaString("object");
  hcd.GetMetaUINT32("entry_point", value);
  const BTProtocolContainer_t& meta = hcd.MetaInfo();
  for (int32 i = 0; i < meta.CountParams(); i++) {
    hcd.GetMetaString(meta.ParamName(i));
    hcd.GetMetaUINT32(meta.ParamName(i), value);
  }
  for (int32 i = 0; i < hcd.CountCommands() && i < 64; i++) {
    const uint8* bytes = hcd.Command(i);
    if (hcd.CommandSize(i) != 3 + bytes[2]) abort();
    if (bytes[2] < 4) continue;
    const uint32 addr = ReadUINT32LittleEndian(bytes + 3);
    for (uint32 probe : {addr - 2, addr, addr + bytes[2] - 6}) {
      if (hcd.ReadRAMUINT32(probe, value)) {
        if (!hcd.WriteRAMUINT32(probe, ~value)) abort();
        uint32 back = 0;
        if (!hcd.ReadRAMUINT32(probe, back) || back != ~value) abort();
      }
    }
  }
  return 0;
}
