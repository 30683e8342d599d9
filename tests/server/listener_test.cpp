// The socket listener: loopback only, one default server per user, the
// installation record, the idle quit of a run started for scripts, peers of
// other users, and the order of shut-down.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "debugoutput.h"
#include "platform/appfolder.h"
#include "platform/namedlock.h"
#include "platform/registry.h"
#include "servertestsupport.h"
#include "win32support/usererrorsupport.h"

using namespace servertest;

namespace {

class ListenerTest : public ServerFixture {};

// The state and local address of the listening entries of a port in the
// kernel's table.
std::vector<std::string> ListeningAddresses(uint16 port) {
  std::vector<std::string> found;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned int sl, address, local_port, remote, remote_port, state;
    if (sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &sl, &address, &local_port, &remote, &remote_port,
               &state) != 6)
      continue;
    if (local_port != port || state != 0x0A) continue;
    char text[16];
    snprintf(text, sizeof text, "%08X", address);
    found.push_back(text);
  }
  return found;
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

// Exposes the installation record of the default server without binding
// the default port.
class RecordingServer : public BTServer_t {
 public:
  status_t Record(bool& fatal) { return RecordInstallation(fatal); }
};

}  // namespace

TEST_F(ListenerTest, ListensOnTheLoopbackAddressOnly) {
  EXPECT_EQ(m_port, m_server->ListeningPort());
  EXPECT_EQ((std::vector<std::string>{"0100007F"}), ListeningAddresses(m_port));
  const std::string listing = RunCommand("ss -ltnH 2>/dev/null");
  if (listing.empty()) GTEST_SKIP() << "ss gave no listing";
  std::istringstream lines(listing);
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(":" + std::to_string(m_port) + " ") == std::string::npos) continue;
    entries++;
    EXPECT_NE(std::string::npos, line.find("127.0.0.1:" + std::to_string(m_port))) << line;
  }
  EXPECT_EQ(1, entries) << listing;
}

TEST_F(ListenerTest, AdditionalServerHoldsItsPortLock) {
  char name[80];
  snprintf(name, sizeof name, "Harpwise Multi-instance on Port 0x%04X (%0d)", m_port, m_port);
  EXPECT_TRUE(NamedLock_t::Exists(name));
  // The lock is released once the port listens: a script may take it.
  NamedLock_t lock;
  ASSERT_EQ(0, lock.Open(name));
  EXPECT_NE(eNLW_timeout, lock.Wait(0));
}

TEST(ListenerStartTest, SecondDefaultServerIsRefused) {
  UsePrivateLockFolder();
  // Another default server of this user holds the single-instance lock.
  NamedLock_t running;
  bool existed = true;
  ASSERT_EQ(0, running.Create(BTRemoteClientServer_t::cSingleInstanceLockName, false, &existed));
  BTServer_t server;
  bool fatal = true;
  const status_t status = server.Start(fatal);
  EXPECT_EQ(eSTAT_server_already_running, status);
  EXPECT_FALSE(fatal);
  EXPECT_NE(std::string::npos, StatusText(status).find("The Harpwise server is already running"));
  // Nothing was started: no port, no thread.
  EXPECT_EQ(0, server.ListeningPort());
  server.Quit();
}

// A port some other program holds: the status stays the socket's, and the
// text names the port and the way to another one.
TEST(ListenerStartTest, APortInUseIsNamedWithTheWayToAnother) {
  UsePrivateLockFolder();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder, (sockaddr*)&address, sizeof address));
  ASSERT_EQ(0, ::listen(holder, 1));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(holder, (sockaddr*)&address, &length));
  const unsigned port = ntohs(address.sin_port);
  BTServer_t server;
  server.SetAdditionalServerPort((int32)port);
  bool fatal = true;
  const status_t status = server.Start(fatal);
  EXPECT_EQ(0xC0002740u, (uint32)status);
  EXPECT_FALSE(fatal);
  EXPECT_EQ("The socket address is already in use (C0002740) Port " + std::to_string(port) +
                " of 127.0.0.1 is in use by another program: end it, or start harpwise with the argument "
                "USEPORT_<port> to serve scripts on another port.",
            StatusText(status));
  EXPECT_EQ("The socket address is already in use (C0002740)", StatusText(status)) << "the detail is used once";
  // A start that fails on the port and is handled without its text leaves
  // nothing for the next, unrelated failure's text.
  EXPECT_EQ(0xC0002740u, (uint32)server.Start(fatal));
  EXPECT_EQ("Timeout period elapsed (E0010041)", StatusText(eSTAT_timeout_elapsed));
  server.Quit();
  ::close(holder);
}

TEST(ListenerStartTest, InstallationIsRecordedForMachineAndUser) {
  UsePrivateLockFolder();
  RecordingServer server;
  bool fatal = false;
  ASSERT_EQ(0, server.Record(fatal));
  EXPECT_FALSE(fatal);
  std::string program;
  ASSERT_TRUE(PlatformGetProgramPath(program));
  for (RegScope_t scope : {eREG_machine, eREG_user}) {
    std::string recorded;
    ASSERT_EQ(0, RegGetString(scope, BTRemoteClientServer_t::cInstallKey, "Path", recorded));
    EXPECT_EQ(program, recorded);
  }
}

TEST(IdleTimeTest, SettingTextGivesTheIdleTime) {
  struct Case {
    const char* text;
    uint32 us;
  } cases[] = {
      {"2.5", 2500000},   {"15", 15000000},  {"0.000001", 1},   {"0", 15000000}, {"-3", 15000000},
      {"abc", 15000000}, {"", 15000000},    {".5", 500000},    {"7x", 7000000}, {"99999", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(c.us, BTRemoteClientServer_t::ParseIdleTime(c.text)) << c.text;
}

TEST(IdleTimeTest, ReadFromTheMachineSettingAtConstruction) {
  UsePrivateLockFolder();
  {
    BTServer_t without_setting;
    EXPECT_EQ(15000000u, without_setting.IdleTimeUs());
  }
  ASSERT_EQ(0, RegSetString(eREG_machine, BTRemoteClientServer_t::cIdleTimeKey, "", "2.5"));
  BTServer_t with_setting;
  EXPECT_EQ(2500000u, with_setting.IdleTimeUs());
}

TEST(IdleQuitTest, MinimisedRunQuitsWhenTheLastClientHasGoneForTheIdleTime) {
  UsePrivateLockFolder();
  LoadShippedHCIDefinitions();
  ASSERT_EQ(0, RegSetString(eREG_machine, BTRemoteClientServer_t::cIdleTimeKey, "", "0.05"));
  static std::atomic<int> quits{0};
  BTServer_t server;
  WindowSink windows;
  server.SetClient(&windows);
  const uint16 port = FreePort();
  server.SetAdditionalServerPort(port);
  server.SetStartedMinimised(true, [](void*) { quits++; }, nullptr);
  bool fatal = false;
  ASSERT_EQ(0, server.Start(fatal));
  {
    ScriptClient client;
    ASSERT_TRUE(client.Connect(port));
    BTEventContainer_t reply;
    ASSERT_TRUE(client.Send(Request('vers', 1)));
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_EQ(0, quits.load());
  }
  EXPECT_TRUE(testenv::WaitFor([] { return quits.load() == 1; }));
  server.Quit();
}

TEST_F(ListenerTest, ConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  testenv::DebugOutputCapture debug;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The client, as nobody: it must be closed without an answer.
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    ScriptClient client;
    if (!client.Connect(m_port)) _exit(4);
    client.Send(Request('vers', 1));
    BTEventContainer_t reply;
    if (client.Receive(reply)) _exit(5);  // answered: wrong
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3/4: the client could not start, 5: it was answered";
  EXPECT_EQ(1u, debug.count("does not belong to this user")) << debug.text();
  // Clients of this user are still served.
  auto client = Connect();
  EXPECT_EQ(0, Call(*client, Request('vers', 2)).Status());
  EXPECT_EQ(1, CountClients());
}

TEST_F(ListenerTest, ShutDownClosesScriptsBeforeTransportsAndEndsWhenAllAreClosed) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, "net127.0.0.1").Status());
  ASSERT_EQ(0, Open(*client, "net127.0.0.2", 2).Status());
  m_server->Quit();
  EXPECT_TRUE(client->WaitForClose());
  // The thread has ended: no transport is left.
  EXPECT_EQ(0, m_server->CountTransports());
  EXPECT_TRUE(m_server->ShutdownStarted());
}
