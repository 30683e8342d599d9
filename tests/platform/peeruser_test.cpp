#include "platform/peeruser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  getsockname(fd, (sockaddr*)&address, &length);
  return ntohs(address.sin_port);
}

// A loopback connection: listener, client end and the accepted server end.
struct Connection {
  int listener = -1, client = -1, server = -1;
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

}  // namespace
