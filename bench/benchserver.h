#pragma once
// What the benchmarks that run a whole server in this process share: a
// private folder with the shipped definitions loaded, a free loopback port,
// the server set up on it, and a script's connection with its frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "btclientserver/btprotocolcontainer.h"
#include "btclientserver/btserver.h"
#include "btclientserver/clientframe.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"

namespace benchserver {

// A new folder from the mkdtemp template. The definitions are process-wide:
// the first server benchmark to get here points the store, the runtime
// folder and the program folder at its folder and loads the shipped ones
// (over any small set a codec benchmark loaded before); later ones reuse them.
inline std::string PrepareFolder(const char* folder_template) {
  std::string scratch = folder_template;
  if (mkdtemp(scratch.data()) == nullptr) std::abort();
  static bool loaded = false;
  if (loaded) return scratch;
  loaded = true;
  ::setenv("HARPWISE_REGISTRY_DIR", (scratch + "/registry").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
  const std::string program = scratch + "/program";
  ::mkdir(program.c_str(), 0700);
  PlatformSetProgramFolderOverride(program.c_str());
  const std::string defs = std::string(HARPWISE_SOURCE_DIR) + "/defs/HCIDef.txt";
  std::ifstream in(defs, std::ios::binary);
  std::ofstream out(program + "/HCIDef.txt", std::ios::binary);
  out << in.rdbuf();
  out.close();
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  if (g_hcidef_db.Load() != 0) std::abort();
  SetBoxPresenter(nullptr);
  return scratch;
}

// A loopback port the kernel had free a moment ago.
// 127.0.0.1 at port (0: any).
inline sockaddr_in LoopbackAddress(uint16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline uint16 FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(probe, (sockaddr*)&address, sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(probe, (sockaddr*)&address, &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// A server with the windows' side and a job runner of the benchmark's own,
// serving scripts on port; not started yet.
inline BTServer_t* NewServer(AsynchMessageTrigger_t* windows, EventTrigger_t* runner, uint16 port) {
  BTServer_t* server = new BTServer_t();
  server->SetClient(windows);
  server->SetAdditionalServerPort(port);
  server->AddEventTrigger(runner);
  // As the application sets it up at start-up: with no live log window
  // open the live list keeps the latest 4000 packets, not every one (a
  // list that grows with every event makes each one cost an allocation).
  server->SetLiveLogWindow(false, 4000);
  server->SetPacketNotifyDelay(100);
  return server;
}

inline void Start(BTServer_t* server) {
  bool fatal = false;
  if (server->Start(fatal) != 0) std::abort();
}

// A script's connection to the server's port, without coalescing delay.
inline int ConnectScript(uint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, (sockaddr*)&address, sizeof address) != 0) std::abort();
  return fd;
}

// A script's side of its connection, reading the replies as they come into a
// buffer that usually takes a whole reply (or many) in one call. The client's
// own calls are part of every figure of these benchmarks, and on a machine
// where each call is dear a second one per reply (its length, then the
// rest) would measure the client instead of the server.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : m_fd(fd) {}
  // The next reply's container bytes (valid until the next call) and their
  // count; false when the connection ended.
  bool Next(const uint8*& body, uint32& size) {
    if (!Fill(cClientFrameHeaderSize)) return false;
    size = DecodeClientFrameHeader(m_buffer.data() + m_at);
    if (!Fill(cClientFrameHeaderSize + (size_t)size)) return false;
    body = m_buffer.data() + m_at + cClientFrameHeaderSize;
    m_at += cClientFrameHeaderSize + (size_t)size;
    return true;
  }

 private:
  // At least n unread bytes in the buffer.
  bool Fill(size_t n) {
    if (m_end - m_at >= n) return true;
    if (m_at > 0) {
      std::memmove(m_buffer.data(), m_buffer.data() + m_at, m_end - m_at);
      m_end -= m_at;
      m_at = 0;
    }
    if (m_buffer.size() < n) m_buffer.resize(n);
    while (m_end < n) {
      // Waits for what comes as the script extension's client does.
      LookForReadable(m_fd, cLookForReplyUs);
      const ssize_t got = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
      if (got <= 0) return false;
      m_end += (size_t)got;
    }
    return true;
  }
  int m_fd;
  std::vector<uint8> m_buffer = std::vector<uint8>(64 * 1024);
  size_t m_at = 0;   // first unread byte
  size_t m_end = 0;  // one past the last
};

// A request as it crosses the socket: its length (u32, little-endian), then
// the container.
inline std::vector<uint8> FrameOf(const BTProtocolContainer_t& c) {
  const uint32 n = (uint32)c.DataSize();
  std::vector<uint8> out(cClientFrameHeaderSize);
  EncodeClientFrameHeader(n, out.data());
  out.insert(out.end(), c.Data(), c.Data() + n);
  return out;
}

}  // namespace benchserver
