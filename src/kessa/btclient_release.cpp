// BTClient_t::ReleaseConfigData: the 'rcfg' request of a script, and what it
// shares with the 'burn' request. Of all the script processes of the machine
// only one releases configuration data or generates a burn image at a time:
// the machine-wide lock "CriticalFunctionMUTEX" is held from before
// connecting until the reply.
#include "kessa/btclient.h"

#include "platform/namedlock.h"

namespace {

constexpr const char* c_critical_function_lock = "CriticalFunctionMUTEX";
// The file members of a release request, made absolute before sending.
constexpr const char* c_release_file_members[] = {"Source_Image", "Release_Image"};

// Holds the named lock for its lifetime (a lock the script side cannot use is
// logged and the request goes on unserialised, as a missing lock folder
// leaves nothing to serialise against; the server still serialises burn-image
// generation under "GENBURN").
class CriticalFunctionHolder_t {
 public:
  explicit CriticalFunctionHolder_t(const char* name) {
    ClientDebugLog("MutexHolder constructor", name);
    bool existed = false;
    if (!success(m_lock.Create(name, false, &existed))) {
      ClientDebugLog("WaitUntilFunctionAvailableOnClientSide", "the lock cannot be opened");
      return;
    }
    m_owned = m_lock.Wait(NamedLock_t::cINFINITE) <= eNLW_abandoned;
  }
  ~CriticalFunctionHolder_t() {
    if (!m_owned) {
      ClientDebugLog("~MutexHolder without actual mutex (no client-side waiting)", "");
      return;
    }
    ClientDebugLog("~MutexHolder releasing mutex ", m_lock.Name().c_str());
    m_lock.Release();
  }
  CriticalFunctionHolder_t(const CriticalFunctionHolder_t&) = delete;
  CriticalFunctionHolder_t& operator=(const CriticalFunctionHolder_t&) = delete;

 private:
  NamedLock_t m_lock;
  bool m_owned = false;
};

}  // namespace

status_t BTClient_t::CriticalFunctionRequest(uint32 code, const BTProtocolContainer_t& parameters,
                                             std::span<const char* const> file_members, const char* caller) {
  CriticalFunctionHolder_t holder(c_critical_function_lock);
  if (m_socket < 0) {
    const status_t status = ConnectToServer();
    if (!success(status)) return status;
  }
  BTCommandContainer_t request(parameters);
  const status_t status = MakeFileMembersAbsolute(request, file_members);
  if (!success(status)) return status;
  BTEventContainer_t reply;
  return SendServerRequest(code, request, reply, caller);
}

status_t BTClient_t::ReleaseConfigData(const BTProtocolContainer_t& parameters) {
  return CriticalFunctionRequest(eKRQ_release_config, parameters, c_release_file_members, "ReleaseConfigData");
}
