#pragma once
// A controller emulator for tests: runs `btvirt -s -l0` in a private mount
// namespace whose /tmp is a folder of this test, so that emulators of tests
// running in parallel never share their fixed socket paths. Clients connect
// to <Folder()>/bt-server-bredr; every connection is a new controller (the
// emulator serves at most 16).
//
// Needs root (CI runs as root) for the namespace; Start() reports why it
// could not run, and a test skips with that reason:
//
//   testenv::BtVirt rig;
//   std::string why;
//   if (!rig.Start(&why)) GTEST_SKIP() << why;
//
// The emulator takes one H4 packet per write: a client must hand each packet
// over in a single write() (and the bridges pass on what they read, so a
// writer on a bridge must write whole packets too).
//
// Known quirks of the emulator (not faults of ours): Read_Buffer_Size gives
// 192-byte ACL buffers and one credit; inquiry finds only controllers with
// page scan on; SCO data is dropped; modem-line ioctls on the pseudo-terminal
// of a bridge fail with ENOTTY.
//
// The fixture stops exactly the processes it started (each in its own process
// group, signalled by id and reaped), also when the test fails; they are told
// to end with the thread that started them if the test process dies. The test
// process becomes a child subreaper so that the children a bridge forked are
// reaped here as well.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testenv {

class BtVirt {
 public:
  BtVirt();
  ~BtVirt();
  BtVirt(const BtVirt&) = delete;
  BtVirt& operator=(const BtVirt&) = delete;

  // Starts the emulator and waits (bounded, about 5 s) until its server socket
  // takes connections. False with the reason otherwise.
  bool Start(std::string* reason = nullptr);
  bool Running() const;
  // The test's folder that is /tmp for the emulator.
  const std::string& Folder() const { return m_folder; }
  std::string ServerSocketPath() const;

  // A stream socket connected to a new controller, or -1.
  int ConnectH4();

  // Starts socat joining a new controller to a pseudo-terminal and returns
  // the terminal's path (a link in Folder()), or "" on failure. With a port
  // number, "COM<n>" is mapped to that path in the store. The fixture keeps
  // one descriptor of the terminal open so that a port closed and opened
  // again finds the bridge still there.
  std::string BridgeToPty(uint32_t com_number = 0);
  // Starts socat listening on 127.0.0.1:port (0: a free port the kernel
  // gives) and returns the port, or 0 on failure. Every accepted connection
  // is joined to a new controller.
  uint16_t BridgeToTcp(uint16_t port = 0);
  // Ends one bridge (its socat and the connections it carries).
  bool StopPtyBridge(const std::string& pty_path);
  bool StopTcpBridge(uint16_t port);

  // Starts a further process of the rig (the simulated vendor controller of
  // simvc.h), started and stopped as the bridges are; its output goes to the
  // rig's log. Its id, or -1.
  pid_t StartHelper(const std::vector<std::string>& argv);
  // Ends one process StartHelper started; false when it is not one of them.
  bool StopHelper(pid_t pid);

  // The emulator's and socat's diagnostic output so far, for failure messages.
  std::string Log() const;

 private:
  struct Child_t {
    pid_t pid = -1;
    std::string pty_path;
    int pty_fd = -1;
    uint16_t tcp_port = 0;
  };
  pid_t Spawn(const std::vector<std::string>& argv);
  static void Stop(Child_t& child);

  std::string m_folder;
  std::string m_log_path;
  Child_t m_emulator;
  std::vector<Child_t> m_bridges;
  int m_pty_count = 0;
};

}  // namespace testenv
