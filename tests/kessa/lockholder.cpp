// Holds a named lock for a fake server the way the real server does: owned
// while it "starts", released once it is ready, the handle kept open until
// standard input closes. "kessa_lockholder --exists NAME" only tells whether
// the lock exists (exit 0) or not (exit 1).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/namedlock.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--exists") == 0) return NamedLock_t::Exists(argv[2]) ? 0 : 1;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kessa_lockholder NAME [HOLD_MS] | --exists NAME\n");
    return 2;
  }
  NamedLock_t lock;
  bool existed = false;
  status_t status = lock.Create(argv[1], true, &existed);
  if (!success(status) || existed) {
    std::printf("failed\n");
    return 1;
  }
  if (argc == 3) ::usleep((useconds_t)std::atoi(argv[2]) * 1000);
  lock.Release();
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
