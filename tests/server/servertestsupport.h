#pragma once
// A server started in the test process on a private port (an additional
// server: the default port is never used by tests), a window client that
// collects what the server tells the windows, a way to run code on the
// server's event thread, and a script client speaking the frame format.
#include "freeport.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "platform/waitable.h"
#include "shippeddefinitions.h"
#include "testenv.h"
#include "waitfor.h"
#include "win32support/asynchmessagetrigger.h"
#include "win32support/eventtrigger.h"

namespace servertest {

// Locks of this test process live in its own folder, so parallel tests never
// meet (and never meet a real server of the user).
inline void UsePrivateLockFolder() {
  const std::string folder = testenv::Dir() + "/run";
  ::mkdir(folder.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// The shipped HCI definitions, loaded once per process (tests/support).
using testenv::LoadShippedHCIDefinitions;

// A port no one listens on now (the kernel's choice).
inline uint16 FreePort() { return testenv::FreeLoopbackPort(); }

// The application's side: messages to the windows pile up here.
class WindowSink : public AsynchMessageTrigger_t {
 public:
  WindowSink() : AsynchMessageTrigger_t("test windows") {}
  void AsynchMessageReceived(AsynchMessage_t*) override {}
  // The next message with that code (others before it are dropped), or null.
  std::unique_ptr<AsynchMessage_t> WaitFor(uint32 code, int limit_ms = 20000) {
    std::unique_ptr<AsynchMessage_t> found;
    testenv::WaitFor(
        [&] {
          while (AsynchMessage_t* message = DequeueMessage()) {
            if (message->MessageCode() == code) {
              found.reset(message);
              return true;
            }
            delete message;
          }
          return false;
        },
        limit_ms);
    return found;
  }
  // Every message so far, in order.
  std::vector<uint32> Codes() {
    std::vector<uint32> codes;
    while (AsynchMessage_t* message = DequeueMessage()) {
      codes.push_back(message->MessageCode());
      delete message;
    }
    return codes;
  }
};

// Runs functions on the server's event thread.
class ServerThreadRunner : public EventTrigger_t {
 public:
  ServerThreadRunner() : EventTrigger_t("test runner", true) {}
  void Triggered() override {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      jobs.swap(m_jobs);
    }
    for (auto& job : jobs) job();
  }
  // Returns once the function has run there.
  void Run(std::function<void()> job) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_jobs.push_back([&] {
        job();
        done = true;
      });
    }
    PlatformSetEvent(TriggerEvent());
    ASSERT_TRUE(testenv::WaitFor([&] { return done.load(); })) << "the server thread did not run the job";
  }

 private:
  std::mutex m_lock;
  std::deque<std::function<void()>> m_jobs;
};

// A script connection: frames of a u32 little-endian length and the bytes.
class ScriptClient {
 public:
  ScriptClient() = default;
  ~ScriptClient() { Close(); }
  bool Connect(uint16 port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(m_fd, (sockaddr*)&address, sizeof address) == 0;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int Fd() const { return m_fd; }
  bool SendRaw(const void* bytes, size_t count) {
    const uint8* p = (const uint8*)bytes;
    while (count > 0) {
      ssize_t sent = ::send(m_fd, p, count, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      p += sent;
      count -= (size_t)sent;
    }
    return true;
  }
  static std::vector<uint8> Frame(const void* bytes, uint32 size) {
    std::vector<uint8> frame = {(uint8)size, (uint8)(size >> 8), (uint8)(size >> 16), (uint8)(size >> 24)};
    frame.insert(frame.end(), (const uint8*)bytes, (const uint8*)bytes + size);
    return frame;
  }
  static std::vector<uint8> Frame(const BTProtocolContainer_t& container) {
    return Frame(container.Data(), (uint32)container.DataSize());
  }
  bool Send(const BTProtocolContainer_t& request) {
    std::vector<uint8> frame = Frame(request);
    return SendRaw(frame.data(), frame.size());
  }
  // One whole frame; false at the end of the connection or after the limit.
  bool Receive(BTEventContainer_t& reply, int limit_ms = 20000) {
    uint8 header[4];
    if (!ReadExactly(header, 4, limit_ms)) return false;
    const uint32 size = (uint32)header[0] | ((uint32)header[1] << 8) | ((uint32)header[2] << 16) |
                        ((uint32)header[3] << 24);
    std::vector<uint8> body(size);
    if (size > 0 && !ReadExactly(body.data(), size, limit_ms)) return false;
    return size == 0 ? (reply.Clear(), true) : reply.Set(body.data(), (int32)size);
  }
  // True when the server closed the connection (within the limit).
  bool WaitForClose(int limit_ms = 20000) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        uint8 byte;
        ssize_t got = ::recv(m_fd, &byte, 1, 0);
        if (got <= 0) return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
    }
  }
  // True when nothing arrives within the time (a quiet connection).
  bool NothingArrives(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

 private:
  bool ReadExactly(uint8* bytes, size_t count, int limit_ms) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (count > 0) {
      pollfd p{m_fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready > 0) {
        ssize_t got = ::recv(m_fd, bytes, count, 0);
        if (got <= 0) return false;
        bytes += got;
        count -= (size_t)got;
      } else if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
    }
    return true;
  }
  int m_fd = -1;
};

inline BTCommandContainer_t Request(uint32 code, uint32 token) {
  BTCommandContainer_t request(0);
  request.SetCommand(code);
  request.SetToken(token);
  return request;
}

// A server on a private port with collected window messages.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateLockFolder();
    LoadShippedHCIDefinitions();
    m_server = std::make_unique<BTServer_t>();
    m_server->SetClient(&m_windows);
    m_port = FreePort();
    m_server->SetAdditionalServerPort(m_port);
    m_server->AddEventTrigger(&m_runner);
    bool fatal = true;
    ASSERT_EQ(0, m_server->Start(fatal));
    EXPECT_FALSE(fatal);
  }
  void TearDown() override {
    if (m_server) m_server->Quit();
    m_server.reset();
  }
  // A connected script client.
  std::unique_ptr<ScriptClient> Connect() {
    auto client = std::make_unique<ScriptClient>();
    EXPECT_TRUE(client->Connect(m_port));
    return client;
  }
  // Sends one request and reads its reply.
  BTEventContainer_t Call(ScriptClient& client, const BTCommandContainer_t& request) {
    BTEventContainer_t reply;
    EXPECT_TRUE(client.Send(request));
    EXPECT_TRUE(client.Receive(reply)) << "no reply";
    return reply;
  }
  BTEventContainer_t Open(ScriptClient& client, const char* transport, uint32 token = 1) {
    BTCommandContainer_t request = Request('open', token);
    request.SetTransport(transport);
    return Call(client, request);
  }
  // Opens the transport and sets HCI on it.
  void OpenHCI(ScriptClient& client, const char* transport) {
    ASSERT_EQ(0, Open(client, transport).Status());
    BTCommandContainer_t request = Request('setP', 20);
    request.SetTransport(transport);
    request.SetProtocol("HCI");
    ASSERT_EQ(0, Call(client, request).Status());
  }
  // An HCI command by name with integer and text parameters; the reply.
  BTEventContainer_t Command(ScriptClient& client, const char* transport, const char* opcode,
                             std::initializer_list<std::pair<const char*, uint32>> ints = {},
                             std::initializer_list<std::pair<const char*, std::string>> texts = {}) {
    BTCommandContainer_t request = Request('hcmd', 21);
    request.SetTransport(transport);
    request.AddStringParameter("opcode", opcode);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    for (const auto& [name, value] : texts) request.AddStringParameter(name, value.c_str());
    return Call(client, request);
  }
  void RunOnServer(std::function<void()> job) { m_runner.Run(std::move(job)); }
  // The number of connected script clients, read on the server thread.
  int32 CountClients() {
    int32 count = 0;
    RunOnServer([&] { count = m_server->CountClients(); });
    return count;
  }

  std::unique_ptr<BTServer_t> m_server;
  WindowSink m_windows;
  ServerThreadRunner m_runner;
  uint16 m_port = 0;
};

}  // namespace servertest
