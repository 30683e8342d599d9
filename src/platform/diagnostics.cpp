// Debugger check, call stacks and the debugger output channel.
//
// The debugger check and the stack capture are also used from the crash
// handler: they read /proc with plain system calls and keep no locks that a
// crashed thread could hold.
#include "platform/diagnostics.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef HARPWISE_VERSION_MAJOR
#define HARPWISE_VERSION_MAJOR 0
#endif
#ifndef HARPWISE_VERSION_MINOR
#define HARPWISE_VERSION_MINOR 0
#endif
#ifndef HARPWISE_VERSION_BUILD
#define HARPWISE_VERSION_BUILD 0
#endif
#ifndef HARPWISE_VERSION_REVISION
#define HARPWISE_VERSION_REVISION 0
#endif

namespace {

std::atomic<DebugOutputSink_t> g_debug_sink{nullptr};

// ---- symbols from the ELF symbol table ------------------------------------
// dladdr sees only exported (dynamic) symbols; the program's own functions are
// in the static symbol table of its file. Each module's file is mapped once and
// kept mapped.
struct ModuleSymbols_t {
  uintptr_t base;        // dli_fbase of the module
  const uint8_t* image;  // the mapped file, or null when it has no usable table
  size_t size;
};

const int cMaxModules = 32;
ModuleSymbols_t g_modules[cMaxModules];
int g_module_count = 0;
pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;

const uint8_t* MapFile(const char* path, size_t& size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  const uint8_t* image = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > (off_t)sizeof(Elf64_Ehdr)) {
    void* mapped = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      image = (const uint8_t*)mapped;
      size = (size_t)st.st_size;
    }
  }
  close(fd);
  return image;
}

bool InRange(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

// Looks `address` (relative to the module when it is position independent) up
// among the function symbols; every offset read from the file is checked.
bool FindInSymbolTable(const uint8_t* image, size_t size, uintptr_t address, uintptr_t base,
                       std::string& name, uintptr_t& displacement) {
  if (!image || size < sizeof(Elf64_Ehdr)) return false;
  const Elf64_Ehdr* header = (const Elf64_Ehdr*)image;
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (header->e_shentsize != sizeof(Elf64_Shdr) ||
      !InRange(header->e_shoff, (size_t)header->e_shnum * sizeof(Elf64_Shdr), size))
    return false;
  const Elf64_Shdr* sections = (const Elf64_Shdr*)(image + header->e_shoff);
  uintptr_t wanted = header->e_type == ET_DYN ? address - base : address;
  for (int s = 0; s < header->e_shnum; ++s) {
    const Elf64_Shdr& table = sections[s];
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    if (table.sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    if (!InRange(table.sh_offset, table.sh_size, size) || !InRange(strings.sh_offset, strings.sh_size, size))
      continue;
    const Elf64_Sym* symbols = (const Elf64_Sym*)(image + table.sh_offset);
    size_t count = table.sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Sym& symbol = symbols[i];
      int type = ELF64_ST_TYPE(symbol.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0)
        continue;
      if (wanted < symbol.st_value || wanted - symbol.st_value >= symbol.st_size) continue;
      if (symbol.st_name >= strings.sh_size) return false;
      const char* text = (const char*)image + strings.sh_offset + symbol.st_name;
      name.assign(text, strnlen(text, strings.sh_size - symbol.st_name));
      displacement = wanted - symbol.st_value;
      return !name.empty();
    }
  }
  return false;
}

bool LookUpStaticSymbol(const Dl_info& info, uintptr_t address, std::string& name, uintptr_t& displacement) {
  uintptr_t base = (uintptr_t)info.dli_fbase;
  // The main program is named by argv[0], which may be relative to another
  // working folder; its file is always /proc/self/exe.
  const char* path = (info.dli_fname && info.dli_fname[0] == '/') ? info.dli_fname : "/proc/self/exe";
  const uint8_t* image = nullptr;
  size_t size = 0;
  bool cached = false;
  // A crashed thread may hold the lock: never wait for it, map privately instead.
  if (pthread_mutex_trylock(&g_module_lock) == 0) {
    for (int i = 0; i < g_module_count; ++i) {
      if (g_modules[i].base == base) {
        image = g_modules[i].image;
        size = g_modules[i].size;
        cached = true;
        break;
      }
    }
    if (!cached && g_module_count < cMaxModules) {
      image = MapFile(path, size);
      g_modules[g_module_count++] = ModuleSymbols_t{base, image, size};
      cached = true;
    }
    pthread_mutex_unlock(&g_module_lock);
  }
  bool found;
  if (cached) {
    found = FindInSymbolTable(image, size, address, base, name, displacement);
  } else {
    image = MapFile(path, size);
    found = FindInSymbolTable(image, size, address, base, name, displacement);
    if (image) munmap((void*)image, size);
  }
  return found;
}

void Demangle(std::string& name) {
  if (name.compare(0, 2, "_Z") != 0) return;
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (plain && status == 0) name = plain;
  free(plain);
}

}  // namespace

bool PlatformIsDebuggerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t used = 0;
  for (;;) {
    ssize_t got = read(fd, buffer + used, sizeof buffer - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += (size_t)got;
    if (used == sizeof buffer - 1) break;
  }
  close(fd);
  buffer[used] = 0;
  const char* field = strstr(buffer, "\nTracerPid:");
  if (!field) return false;
  field += strlen("\nTracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  long pid = 0;
  while (*field >= '0' && *field <= '9') pid = pid * 10 + (*field++ - '0');
  return pid != 0;
}

__attribute__((noinline)) int PlatformCaptureStack(uintptr_t* addresses, int max_count, int skip) {
  if (!addresses || max_count <= 0) return 0;
  if (skip < 0) skip = 0;
  const int cMaxFrames = 256;
  void* frames[cMaxFrames];
  const int cOwnFramesAtMost = 4;  // this function's, and an interceptor's (sanitizer builds)
  int wanted = max_count + skip + cOwnFramesAtMost;
  if (wanted > cMaxFrames) wanted = cMaxFrames;
  int got = backtrace(frames, wanted);
  // The caller's frame begins where this function returns to.
  void* return_address = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < got && i < cOwnFramesAtMost; ++i) {
    if (frames[i] == return_address) {
      first = i;
      break;
    }
  }
  int count = 0;
  for (int i = first + skip; i < got && count < max_count; ++i) addresses[count++] = (uintptr_t)frames[i];
  return count;
}

bool PlatformDescribeAddress(uintptr_t address, std::string& symbol, uintptr_t& displacement,
                             std::string& file, int& line) {
  symbol.clear();
  file.clear();
  line = 0;
  displacement = 0;
  Dl_info info;
  memset(&info, 0, sizeof info);
  if (address == 0 || dladdr((void*)address, &info) == 0) return false;
  if (!LookUpStaticSymbol(info, address, symbol, displacement)) {
    if (!info.dli_sname || !info.dli_saddr) return false;
    symbol = info.dli_sname;
    displacement = address - (uintptr_t)info.dli_saddr;
  }
  Demangle(symbol);
  // Source file and line would need the DWARF line tables; not read here.
  return true;
}

void PlatformOutputDebugString(const char* text) {
  DebugOutputSink_t sink = g_debug_sink.load(std::memory_order_acquire);
  if (sink && text) sink(text);
}

void PlatformSetDebugOutputSink(DebugOutputSink_t sink) { g_debug_sink.store(sink, std::memory_order_release); }

void PlatformSleepMs(uint32_t milliseconds) {
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t PlatformCurrentThreadId() { return (uint32_t)syscall(SYS_gettid); }

void PlatformFileVersion(uint16_t parts[4]) {
  parts[0] = HARPWISE_VERSION_MAJOR;
  parts[1] = HARPWISE_VERSION_MINOR;
  parts[2] = HARPWISE_VERSION_BUILD;
  parts[3] = HARPWISE_VERSION_REVISION;
}
