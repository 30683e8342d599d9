// What the window thread sets and asks of the local client while the server
// thread logs: the debug printer's switch and whether a log file is open. A
// second thread, standing in for the window thread, toggles the one and asks
// the other all the while a script client opens log files, writes lines into
// them and closes them. The thread sanitizer build (HARPWISE_TSAN) runs this
// test, as does the full build with the local client alone instrumented
// (test_threads_tsan); any report it makes fails it.
#include "../server/servertestsupport.h"

#include <thread>

#include "btclientserver/btlogrequests.h"

using namespace servertest;

namespace {

class LocalClientThreads : public ServerFixture {
 protected:
  void SetUp() override {
    InstallPacketLogRequests();
    ServerFixture::SetUp();
    client = Connect();
  }
  void TearDown() override {
    client.reset();
    ServerFixture::TearDown();
    SetLogRequestHandler(nullptr);
  }
  status_t Send(uint32 code, const char* transport, const char* text) {
    BTCommandContainer_t request = Request(code, ++token);
    if (transport != nullptr) request.SetTransport(transport);
    if (text != nullptr) request.SetText(text);
    return Call(*client, request).Status();
  }

  std::unique_ptr<ScriptClient> client;
  uint32 token = 0;
};

TEST_F(LocalClientThreads, TheWindowThreadSwitchesThePrinterAndAsksForTheLogFileWhileTheServerLogs) {
  const std::string dir = testenv::MakeSubdir("logs");
  std::atomic<bool> stop{false};
  std::atomic<int> seen{-1};  // 1 open, 0 closed, as last seen by the window thread
  std::atomic<uint32> turns{0};
  std::thread window([&] {
    for (bool on = true; !stop.load(); on = !on) {
      m_server->EnableDebugPacketPrinter(on);
      seen = m_server->IsLogFileOpen() ? 1 : 0;
      turns++;
    }
    m_server->EnableDebugPacketPrinter(false);
  });
  ASSERT_TRUE(testenv::WaitFor([&] { return turns.load() > 0; }));
  for (int round = 0; round < 8; ++round) {
    const std::string path = dir + "/log" + std::to_string(round) + ".txt";
    ASSERT_EQ(0, Send('oplf', nullptr, path.c_str()));
    // The window thread sees the file open, and keeps asking while lines are
    // logged into it.
    EXPECT_TRUE(testenv::WaitFor([&] { return seen.load() == 1; })) << round;
    for (int line = 0; line < 10; ++line) ASSERT_EQ(0, Send('logs', "none", "a line"));
    ASSERT_EQ(0, Send('cllf', nullptr, nullptr));
    EXPECT_TRUE(testenv::WaitFor([&] { return seen.load() == 0; })) << round;
    EXPECT_NE(std::string::npos, testenv::ReadFile(path).find("a line")) << round;
  }
  stop = true;
  window.join();
}

}  // namespace
