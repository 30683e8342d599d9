/*
 * Checks the lookup that finds which user owns a TCP socket, given the connection's two ends. Each
 * test builds a real loopback connection inside its own process, reads the ports the kernel chose,
 * and asks for the owner by ports or by full endpoints. The last test adds a child process under
 * another user id whose socket shares the port pair, so that only the addresses can separate the
 * two.
 */
#include "platform/peeruser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns the port in host byte order. If getsockname fails, the zeroed address makes the result
// 0.
uint16_t LocalPort(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  getsockname(fd, (sockaddr*)&address, &length);
  return ntohs(address.sin_port);
}

// A loopback connection: listener, client end and the accepted server end.
struct Connection {
  // -1 marks an end that was not opened; the destructor skips it, so a half-built connection still
  // cleans up.
  int listener = -1, client = -1, server = -1;
  // The bind uses port 0, so the kernel picks a free port, which is then read back for the client.
  // One thread is enough because the kernel completes the connect from the listen queue before
  // accept is called.
  Connection() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, (sockaddr*)&address, sizeof address);
    listen(listener, 1);
    address.sin_port = htons(LocalPort(listener));
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, (sockaddr*)&address, sizeof address);
    server = accept(listener, nullptr, nullptr);
  }
  ~Connection() {
    for (int fd : {server, client, listener}) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST(PeerUser, FindsTheOwnerOfEitherEndOfALoopbackConnection) {
  Connection connection;
  ASSERT_GE(connection.server, 0);
  uint16_t server_port = LocalPort(connection.listener);
  uint16_t client_port = LocalPort(connection.client);
  struct Case {
    uint16_t local, remote;
  } cases[] = {{server_port, client_port}, {client_port, server_port}};
  // Both ends belong to this process, so swapping local and remote names the other socket but must
  // give the same owner.
  for (const Case& end : cases) {
    uint32_t uid = 12345;
    ASSERT_TRUE(PlatformFindTcpSocketOwner(end.local, end.remote, uid)) << end.local << " -> " << end.remote;
    EXPECT_EQ(uid, (uint32_t)geteuid());
  }
}

TEST(PeerUser, AListenerOrAnUnknownPairIsNotAPeer) {
  Connection connection;
  uint16_t server_port = LocalPort(connection.listener);
  uint16_t client_port = LocalPort(connection.client);
  uint32_t uid = 0;
  // The listener's remote port is 0; a pair with the ends swapped wrongly, or
  // a port nobody uses, names no socket.
  EXPECT_FALSE(PlatformFindTcpSocketOwner(server_port, 0, uid));
  EXPECT_FALSE(PlatformFindTcpSocketOwner(server_port, (uint16_t)(client_port + 1), uid));
  EXPECT_FALSE(PlatformFindTcpSocketOwner(client_port, client_port, uid));
}

// Another user can hold the same port pair from 127.0.0.2: ports alone then
// name two sockets of different owners, and only the exact addresses tell
// the connections apart.
TEST(PeerUser, AnotherUsersSocketOnTheSamePortsIsToldApartByItsAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another user";
  Connection connection;
  ASSERT_GE(connection.server, 0);
  const uint16_t server_port = LocalPort(connection.listener);
  const uint16_t client_port = LocalPort(connection.client);
  // The ready pipe tells the parent that the child is connected; the done pipe keeps the child,
  // and so its socket, alive until the lookups are over.
  int ready[2];
  int done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    from.sin_port = htons(client_port);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port);
    if (bind(fd, (sockaddr*)&from, sizeof from) != 0 || connect(fd, (sockaddr*)&to, sizeof to) != 0) _exit(3);
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1)) << "the other user's connection could not be made";
  uint32_t uid = 12345;
  EXPECT_FALSE(PlatformFindTcpSocketOwner(client_port, server_port, uid)) << "two owners match the ports";
  // Addresses are passed in network byte order, ports in host byte order.
  const TcpEndpoint_t server_end = {htonl(INADDR_LOOPBACK), server_port};
  const TcpEndpoint_t ours = {htonl(INADDR_LOOPBACK), client_port};
  const TcpEndpoint_t theirs = {htonl(0x7F000002), client_port};
  ASSERT_TRUE(PlatformFindTcpSocketOwner(ours, server_end, uid));
  // Our own socket belongs to 0, since the test is skipped for any other effective user.
  EXPECT_EQ(0u, uid);
  ASSERT_TRUE(PlatformFindTcpSocketOwner(theirs, server_end, uid));
  EXPECT_EQ(65534u, uid);
  (void)!write(done[1], &byte, 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
