// hwdev image ... and hwdev hcd ...: the firmware image files from a shell.
//
//   image load <file> [--jhx] [--max N]     load as a download does (sorted,
//                                           overlaps removed, records of at most
//                                           N bytes, 255 by default); one line
//                                           per record: address, length, data
//   image flatten <file> <out.bin> [--jhx] [--base ADDR] [--fill XX]
//                                           the bytes from ADDR (default the
//                                           lowest address) to the highest,
//                                           gaps filled with XX (default 00)
//   image write <file> <out> [--jhx] [--max N] [--out-jhx]
//                                           load and write as Intel HEX (or .jhx)
//   hcd show <file>                         meta values, then one line per command
//   hcd ram <file> <address>                the 32-bit value at a RAM address
//   hcd patch <file> <address> <value>      patch it, then print the commands
//
// A failure prints the reader's message (when it gave one) and the status
// text, and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/corvantahexparser.h"
#include "download/hcdfile.h"
#include "download/hexrecord.h"
#include "download/intelhexparser.h"
#include "win32support/bufferedfile.h"
#include "win32support/byteorder.h"
#include "win32support/usererrorsupport.h"

// Runs the image and hcd subcommands: each handler strips its options from its own copy of the
// arguments, reads the file, then prints or writes the result. The image handlers share Load,
// which removes the input options before it takes the first remaining argument as the file name.
// The hcd handler reads its file through ReadHCD and works on the HCDFile_t in memory. Helpers
// that can fail return false with the exit code in rc, already having printed the reason, so
// callers just return rc. Exit codes are 0 for success, 1 for a failed operation and 2 for bad
// usage.
int CmdImage(const std::vector<std::string>& args);
int CmdHCD(const std::vector<std::string>& args);

namespace {

int ImageUsage() {
  std::fputs(
      "usage: hwdev image load <file> [--jhx] [--max N]\n"
      "       hwdev image flatten <file> <out.bin> [--jhx] [--base ADDR] [--fill XX]\n"
      "       hwdev image write <file> <out> [--jhx] [--max N] [--out-jhx]\n"
      "       hwdev hcd show <file> | ram <file> <address> | patch <file> <address> <value>\n",
      stderr);
  return 2;
}

// Ends the message with a newline only if it lacks one, so the status text starts on its own line.
// Returns 1 so that callers can return the call directly.
int ImageFail(status_t status, const std::string& message) {
  if (!message.empty()) std::fputs(message.c_str(), stdout);
  if (!message.empty() && message.back() != '\n') std::fputs("\n", stdout);
  std::printf("%s\n", StatusText(status).c_str());
  return 1;
}

// Removes the first exact match, so the arguments left over can be read by position. Taking
// "--jhx" leaves "--out-jhx" alone.
bool TakeFlag(std::vector<std::string>& args, const char* name) {
  for (size_t i = 0; i < args.size(); i++)
    if (args[i] == name) {
      args.erase(args.begin() + (long)i);
      return true;
    }
  return false;
}

// Removes the name together with its value. A name in last place has nothing after it, so it is
// not matched, stays in args and leaves value untouched.
bool TakeValue(std::vector<std::string>& args, const char* name, std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == name) {
      value = args[i + 1];
      args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
      return true;
    }
  return false;
}

// Loads args[0] as a download does; false after printing the failure.
bool Load(std::vector<std::string>& args, FirmwareImage_t& image, int& rc) {
  // Options go first, so that args[0] is the file wherever they stood on the command line. The
  // caller's own args shrink too, which its later size checks rely on.
  const bool jhx = TakeFlag(args, "--jhx");
  std::string max_text;
  uint32 max_length = 255;
  // Without --max the right side is not evaluated and max_length stays 255.
  if (TakeValue(args, "--max", max_text) &&
      (!ConvertStringToUINT32(max_text.c_str(), max_length) || max_length < 1 || max_length > 255)) {
    std::fprintf(stderr, "hwdev image: --max '%s' is not a number from 1 to 255\n", max_text.c_str());
    rc = ImageUsage();
    return false;
  }
  if (args.empty()) {
    rc = ImageUsage();
    return false;
  }
  BufferedFile_t file(65536);
  status_t status = file.Open(args[0].c_str(), eFM_read);
  if (!success(status)) {
    std::fprintf(stderr, "hwdev image: cannot open %s\n", args[0].c_str());
    rc = ImageFail(status, "");
    return false;
  }
  std::string message;
  // The flag is inverted: the call gets true for Intel HEX input and false when --jhx was given.
  status = image.LoadHexFile(file, !jhx, (int32)max_length, &message);
  if (!success(status)) {
    rc = ImageFail(status, message);
    return false;
  }
  return true;
}

void PrintHex(const uint8* bytes, int32 count) {
  for (int32 i = 0; i < count; i++) std::printf(i ? " %02X" : "%02X", bytes[i]);
}

int CmdImageLoad(std::vector<std::string> args) {
  FirmwareImage_t image;
  int rc = 0;
  if (!Load(args, image, rc)) return rc;
  for (int32 i = 0; i < image.CountRecords(); i++) {
    const HexRecord_t* record = image.Record(i);
    std::printf("0x%08X %3u ", record->Addr(), record->Length());
    PrintHex(record->Data(), record->Length());
    std::printf("\n");
  }
  return 0;
}

int CmdImageFlatten(std::vector<std::string> args) {
  std::string base_text, fill_text;
  // Both options must leave args before Load runs; otherwise "flatten --base 0x100 in out" would
  // try to open "--base" as the image.
  const bool has_base = TakeValue(args, "--base", base_text);
  const bool has_fill = TakeValue(args, "--fill", fill_text);
  FirmwareImage_t image;
  int rc = 0;
  if (!Load(args, image, rc)) return rc;
  // Two arguments must remain, input and output. This can only be checked once Load has removed
  // its own options.
  if (args.size() != 2) return ImageUsage();
  uint32 base = 0, fill = 0;
  if ((has_base && !ConvertStringToUINT32(base_text.c_str(), base)) ||
      (has_fill && (!ConvertStringToUINT32(fill_text.c_str(), fill) || fill > 0xFF)))
    return ImageUsage();
  std::vector<uint8> bytes;
  // An image without records skips this block: the output file is still opened and closed, with
  // nothing written.
  if (image.CountRecords() > 0) {
    if (!has_base) base = image.Record(0)->Addr();
    // Relies on the records being sorted: the first gives the lowest address and the last gives
    // the end.
    const uint64 end = image.Record(image.CountRecords() - 1)->End();
    // A base above the first record is refused, not used to trim the image. That test comes first,
    // so end - base cannot wrap below zero. The 1 GiB limit also keeps the size within the int32
    // passed to Write.
    if (base > image.Record(0)->Addr() || end - base > 0x40000000ull) {
      std::printf("the image does not fit a flat file from 0x%08X\n", base);
      return 1;
    }
    // Filling everything first leaves the gaps already set. With records of 4 bytes at 0x100 and 2
    // bytes at 0x108, the size is 10 and offsets 4 to 7 keep the fill value.
    bytes.assign((size_t)(end - base), (uint8)fill);
    for (int32 i = 0; i < image.CountRecords(); i++) {
      const HexRecord_t* record = image.Record(i);
      std::copy(record->Data(), record->Data() + record->Length(), bytes.begin() + (long)(record->Addr() - base));
    }
  }
  BufferedFile_t out(65536);
  status_t status = out.Open(args[1].c_str(), eFM_write);
  if (success(status) && !bytes.empty()) status = out.Write(bytes.data(), (int32)bytes.size());
  // Close runs even after a failed write, and its status counts only if nothing failed earlier, so
  // the first error is the one reported.
  const status_t closed = out.Close();
  if (success(status)) status = closed;
  if (!success(status)) return ImageFail(status, "");
  return 0;
}

int CmdImageWrite(std::vector<std::string> args) {
  // Chooses the output format only; --jhx, taken inside Load, describes the input, so either
  // format can be converted to the other.
  const bool out_jhx = TakeFlag(args, "--out-jhx");
  FirmwareImage_t image;
  int rc = 0;
  if (!Load(args, image, rc)) return rc;
  if (args.size() != 2) return ImageUsage();
  status_t status = WriteHexImageFile(args[1].c_str(), image.RecordsList(), out_jhx ? eHFF_jhx : eHFF_intel_hex);
  if (!success(status)) return ImageFail(status, "");
  return 0;
}

bool ReadHCD(const std::string& path, HCDFile_t& hcd, int& rc) {
  status_t status = hcd.Read(path.c_str());
  if (success(status)) return true;
  std::fprintf(stderr, "hwdev hcd: cannot read %s\n", path.c_str());
  rc = ImageFail(status, "");
  return false;
}

void PrintCommands(const HCDFile_t& hcd) {
  for (int32 i = 0; i < hcd.CountCommands(); i++) {
    const uint8* bytes = hcd.Command(i);
    // A command starts with a little-endian opcode in bytes 0 and 1 and a data length in byte 2;
    // the data follows from byte 3. Bytes 03 0C 00 print as opcode 0x0C03 length 0.
    std::printf("command %d: opcode 0x%04X length %u:", i, (unsigned)ReadUINT16LittleEndian(bytes), bytes[2]);
    if (bytes[2] > 0) std::printf(" ");
    PrintHex(bytes + 3, bytes[2]);
    std::printf("\n");
  }
}

}  // namespace

int CmdImage(const std::vector<std::string>& all) {
  if (all.empty()) return ImageUsage();
  // Drops the subcommand name, so handlers see only options and file names.
  std::vector<std::string> args(all.begin() + 1, all.end());
  if (all[0] == "load") return CmdImageLoad(args);
  if (all[0] == "flatten") return CmdImageFlatten(args);
  if (all[0] == "write") return CmdImageWrite(args);
  return ImageUsage();
}

int CmdHCD(const std::vector<std::string>& args) {
  // Guarantees args[1], the file, for the branches below. A known subcommand with the wrong
  // argument count falls through to the usage text at the end.
  if (args.size() < 2) return ImageUsage();
  HCDFile_t hcd;
  int rc = 0;
  if (args[0] == "show" && args.size() == 2) {
    if (!ReadHCD(args[1], hcd, rc)) return rc;
    const BTProtocolContainer_t& meta = hcd.MetaInfo();
    for (int32 i = 0; i < meta.CountParams(); i++) {
      const char* name = meta.ParamName(i);
      uint32 value = 0;
      bool has_int = false, is_signed = false;
      const char* text = meta.FindParameterValue(name, value, has_int, is_signed);
      // Signed values print in decimal and unsigned ones in hex: the bits 0xFFFFFFFE show as -2 or
      // as 0xFFFFFFFE.
      if (has_int)
        std::printf(is_signed ? "meta %s = %d\n" : "meta %s = 0x%X\n", name, is_signed ? (int32)value : value);
      else
        std::printf("meta %s = \"%s\"\n", name, text ? text : "");
    }
    std::printf("commands %d\n", hcd.CountCommands());
    PrintCommands(hcd);
    return 0;
  }
  uint32 address = 0, value = 0;
  if (args[0] == "ram" && args.size() == 3) {
    // The address is checked before the file is read, so a mistyped number gives the usage text
    // and exit code 2.
    if (!ConvertStringToUINT32(args[2].c_str(), address)) {
      std::fprintf(stderr, "hwdev hcd: <address> '%s' is not a number\n", args[2].c_str());
      return ImageUsage();
    }
    if (!ReadHCD(args[1], hcd, rc)) return rc;
    if (!hcd.ReadRAMUINT32(address, value)) {
      std::printf("no value at 0x%08X\n", address);
      return 1;
    }
    std::printf("0x%08X\n", value);
    return 0;
  }
  if (args[0] == "patch" && args.size() == 4) {
    if (!ConvertStringToUINT32(args[2].c_str(), address) || !ConvertStringToUINT32(args[3].c_str(), value))
      return ImageUsage();
    if (!ReadHCD(args[1], hcd, rc)) return rc;
    // The patch changes hcd in memory and no save call follows; the listing printed next is where
    // the result shows.
    if (!hcd.WriteRAMUINT32(address, value)) {
      std::printf("no value at 0x%08X\n", address);
      return 1;
    }
    PrintCommands(hcd);
    return 0;
  }
  return ImageUsage();
}
