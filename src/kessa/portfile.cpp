// The port registry of the script processes: a shared file of "port pid"
// lines, guarded by the machine-wide "PORTLISTFILE" lock, from which each
// process takes a free port of its range and gives it back when it goes. A
// port whose process has ended is free again.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kessa/btclient.h"
#include "platform/diagnostics.h"

namespace {

const char* const c_port_list_lock_name = "PORTLISTFILE";

// The port file is shared by every script process; it is never held open for
// long, so a few hundred milliseconds of retries cover every real collision.
constexpr int cPortFileRetries = 100;
constexpr uint32 cPortFileRetryMs = 5;
constexpr int cLockRetries = 100;
constexpr uint32 cLockRetryMs = 10;

bool ProcessIsGone(int32 pid) {
  if (pid <= 0) return true;
  return ::kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

bool BTClient_t::ObtainPortListLock() {
  if (m_port_list_lock.IsOpen()) return true;
  for (int attempt = 0; attempt < cLockRetries; attempt++) {
    if (success(m_port_list_lock.Open(c_port_list_lock_name)) ||
        success(m_port_list_lock.Create(c_port_list_lock_name, false, nullptr))) {
      m_port_list_lock_opened = true;
      return true;
    }
    PlatformSleepMs(cLockRetryMs);
  }
  ClientDebugLog("BTClient_t::FindAvailablePortNumber 3", "PORTLISTFILE lock could not be opened");
  return false;
}

bool BTClient_t::ReadPortFile(std::vector<int32>& table, bool retry) {
  FILE* file = nullptr;
  for (int attempt = 0; attempt < cPortFileRetries; attempt++) {
    file = std::fopen(m_port_file.c_str(), "r");
    if (file != nullptr) break;
    // A missing file holds no port; anything else may pass.
    if (errno == ENOENT || !retry) return true;
    PlatformSleepMs(cPortFileRetryMs);
  }
  if (file == nullptr) return false;
  char line[101];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    int port = 0;
    int pid = 0;
    if (std::sscanf(line, "%d %d", &port, &pid) != 2) continue;
    if (port < m_baseportnum || (int64)port > (int64)m_baseportnum + m_maxports - 1) continue;
    ClientDebugLogf("BTClient_t::FindAvailablePortNumber 4", "currently recorded in %s: port 0x%04X is used by process 0x%06X",
                    m_port_file.c_str(), (unsigned)port, (unsigned)pid);
    table[(size_t)(port - m_baseportnum)] = pid;
  }
  std::fclose(file);
  return true;
}

bool BTClient_t::WritePortFile(const std::vector<int32>& table, int32 skip_pid) {
  // Written beside the file and renamed over it, so a reader never sees half
  // a file and a failed write loses no other process's line.
  std::string temporary = m_port_file + ".tmp" + std::to_string((long)::getpid());
  for (int attempt = 0; attempt < cPortFileRetries; attempt++) {
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file != nullptr) {
      bool ok = true;
      for (size_t index = 0; index < table.size(); index++) {
        if (table[index] <= 0 || table[index] == skip_pid) continue;
        if (std::fprintf(file, "%8d  %8d\n", (int)(m_baseportnum + (int32)index), (int)table[index]) < 0) ok = false;
      }
      if (std::fclose(file) != 0) ok = false;
      if (ok && std::rename(temporary.c_str(), m_port_file.c_str()) == 0) return true;
      std::remove(temporary.c_str());
    }
    PlatformSleepMs(cPortFileRetryMs);
  }
  ClientDebugLogf("BTClient_t::WritePortFile", "%s could not be written", m_port_file.c_str());
  return false;
}

bool BTClient_t::FindAvailablePortNumber(int32& port) {
  port = -1;
  if (m_maxports <= 0 || m_baseportnum <= 0 || (int64)m_baseportnum + m_maxports - 1 > 65535) return false;
  if (m_portused > 0) {
    port = m_portused;
    return true;
  }
  int32 own_pid = (int32)::getpid();
  ClientDebugLogf("BTClient_t::FindAvailablePortNumber 1", "this process id is %d (0x%06X)", (int)own_pid,
                  (unsigned)own_pid);
  ClientDebugLogf("BTClient_t::FindAvailablePortNumber 2", "m_baseportnum=%0d(0x%04X)  m_maxports=%0d",
                  (int)m_baseportnum, (unsigned)m_baseportnum, (int)m_maxports);
  if (!ObtainPortListLock()) return false;
  if (m_port_list_lock.Wait(NamedLock_t::cINFINITE) > eNLW_abandoned) return false;
  std::vector<int32> table((size_t)m_maxports, 0);
  bool taken = false;
  if (ReadPortFile(table, false)) {
    for (int32& pid : table) {
      if (pid > 0 && pid != own_pid && ProcessIsGone(pid)) pid = 0;  // its process ended without freeing it
    }
    for (size_t index = 0; index < table.size(); index++) {
      if (table[index] > 0) {
        ClientDebugLogf("BTClient_t::FindAvailablePortNumber 5", "port %d is being used by process %0d (0x%06X)",
                        (int)(m_baseportnum + (int32)index), (int)table[index], (unsigned)table[index]);
        continue;
      }
      table[index] = own_pid;
      if (WritePortFile(table, 0)) {
        m_portused = m_baseportnum + (int32)index;
        taken = true;
      }
      break;
    }
  }
  m_port_list_lock.Release();
  if (taken) {
    port = m_portused;
    ClientDebugLogf("BTClient_t::FindAvailablePortNumber 6", "m_portused=%0d(0x%04X) ", (int)m_portused,
                    (unsigned)m_portused);
    ClientDebugLogf("BTClient_t::FindAvailablePortNumber 7", "*port_to_use =%0d", (int)port);
  }
  return taken;
}

void BTClient_t::FreeUpPort() {
  if (m_maxports <= 0 || m_port_file.empty()) return;
  ClientDebugLog("BTClient_t::FreeUpPort 10.5", "");
  if (!ObtainPortListLock()) return;
  if (m_port_list_lock.Wait(NamedLock_t::cINFINITE) > eNLW_abandoned) return;
  std::vector<int32> table((size_t)m_maxports, 0);
  if (ReadPortFile(table, true)) WritePortFile(table, (int32)::getpid());
  m_port_list_lock.Release();
  m_portused = -1;
}
