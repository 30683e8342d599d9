// The run answers as a release owner without a user, a window or a
// transport: a failure's message becomes an Info line of the transport name
// "none", and the request completes with the run's status.
#include "download/serverconfigrelease.h"

#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"
#include "download/releaseconfigstatemachine.h"
#include "win32support/assertsupport.h"

namespace {

class ServerReleaseOwner_t : public ReleaseConfigController_t {
 public:
  explicit ServerReleaseOwner_t(BTServer_t* server) : m_server(server) {}
  bool UserInteractive() override { return false; }
  void ReleaseFailed(status_t status, const char* message) override {
    m_status = status;
    m_server->LogInfo("none", message != nullptr ? message : "");
  }
  // A run without a user is never cancelled (it opens no dialog).
  void ReleaseCancelled() override {
    ASSERT_TEXT(false, "Release config can't be cancelled in a server context");
    m_status = eSTAT_unknown_error;
  }
  void ReleaseComplete() override { m_status = eSTAT_ok; }
  const char* ReleaseTransport() override { return "none"; }
  void* ReleaseWindow() override { return nullptr; }
  void SelectReleaseSavePath() override {}

  status_t m_status = eSTAT_ok;

 private:
  BTServer_t* m_server;
};

}  // namespace

status_t RunServerConfigRelease(BTServer_t* server, BTCommandContainer_t& request) {
  ServerReleaseOwner_t owner(server);
  {
    ReleaseConfigStateMachine_t run(&owner);
    run.Start(request);
  }
  return owner.m_status;
}

void InstallServerConfigRelease() { SetReleaseConfigRequestHandler(RunServerConfigRelease); }
