// The 'rcfg' request through the server: a script client's release runs on
// the server thread and completes the request with the status the same run
// gives without a server, having written the same file.
#include <gtest/gtest.h>

#include <string>

#include "download/releaseconfigstatemachine.h"
#include "download/serverconfigrelease.h"
#include "servertestsupport.h"
#include "testenv.h"

using namespace servertest;

namespace {

// Runs the same configuration release twice for each case, once as a request from a script client
// and once directly through ReleaseConfigStateMachine_t, and expects equal statuses. The direct
// run reports to DirectOwner_t, which keeps just the final status. Each run writes its own file,
// and the two are compared after the last case.
class ReleaseConfigRequestTest : public ServerFixture {
 protected:
  // The program installs the configuration release ('rcfg') into the server.
  void SetUp() override {
    InstallServerConfigRelease();
    ServerFixture::SetUp();
  }
};

// The owner of a release made in the test itself.
class DirectOwner_t : public ReleaseConfigController_t {
 public:
  // Stands for an unattended owner: with no window and no path selection, the run depends on the
  // request's parameters.
  bool UserInteractive() override { return false; }
  void ReleaseFailed(status_t status, const char*) override { m_status = status; }
  void ReleaseCancelled() override { m_status = eSTAT_unknown_error; }
  void ReleaseComplete() override { m_status = eSTAT_ok; }
  const char* ReleaseTransport() override { return "none"; }
  void* ReleaseWindow() override { return nullptr; }
  void SelectReleaseSavePath() override {}
  // Starts as an error, so a run that never reports back cannot pass for a success.
  status_t m_status = eSTAT_unknown_error;
};

TEST_F(ReleaseConfigRequestTest, TheServerReleasesAsTheRunDoesWithoutIt) {
  // The source names its definition file without a folder, so a copy goes beside it.
  testenv::WriteFile(testenv::Dir() + "/demo8051_aa.hdf",
                     testenv::ReadFile(std::string(HARPWISE_DEFS_DIR) + "/ConfigDefs/demo8051_aa.hdf"));
  const std::string source = testenv::Dir() + "/server.cgs";
  testenv::WriteFile(source,
                     "DEFINITION \"demo8051_aa.hdf\"\nXDATA_GAP_MAP { 0x0200 0x100 *** GAP *** }\n"
                     "ENTRY \"Patch Call\" { \"Target\" = 0x1234 }\nENTRY \"Serial Number\" { }\n");
  auto client = Connect();
  // Order matters: "not a source" reads server.cgr, which the first case has written.
  struct Case {
    const char* name;
    const char* source;
    const char* arch;
    bool with_serial;
    bool succeeds;
  } cases[] = {
      {"released", "server.cgs", "8051", true, true},
      {"release parameter missing", "server.cgs", "8051", false, false},
      {"lower-case arm", "server.cgs", "arm", true, false},
      {"not a source", "server.cgr", "8051", true, false},
      {"no such source", "absent.cgs", "8051", true, false},
  };
  uint32 token = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BTCommandContainer_t request = Request('rcfg', token++);
    request.AddStringParameter("Source_Image", (testenv::Dir() + "/" + c.source).c_str());
    request.AddStringParameter("Architecture", c.arch);
    request.AddStringParameter("Release_Image", (testenv::Dir() + "/server.cgr").c_str());
    // The source leaves the "Serial Number" entry empty, and without this parameter the release
    // fails.
    if (c.with_serial) request.AddIntParameter("Serial", 0x42, false);
    BTEventContainer_t reply = Call(*client, request);
    EXPECT_EQ(reply.Command(), (uint32)'rcfg');

    // Copies the finished request and changes only the output path, so both runs get the same
    // input.
    BTProtocolContainer_t direct(request);
    direct.SetStringParameterValue("Release_Image", (testenv::Dir() + "/direct.cgr").c_str());
    DirectOwner_t owner;
    {
      ReleaseConfigStateMachine_t run(&owner);
      run.Start(direct);
    }
    EXPECT_EQ(reply.Status(), owner.m_status);
    EXPECT_EQ(success(reply.Status()), c.succeeds);
  }
  EXPECT_EQ(testenv::ReadFile(testenv::Dir() + "/server.cgr"), testenv::ReadFile(testenv::Dir() + "/direct.cgr"));
  // The gap starts at 0x0200 and is 0x100 long, so its last address is 0x0200 + 0x100 - 1 =
  // 0x02FF. Finding it also shows that the failed cases left the first case's output in place.
  EXPECT_NE(testenv::ReadFile(testenv::Dir() + "/server.cgr").find("#    0200H-02FFH, length=0100H\r\n"),
            std::string::npos);
}

}  // namespace
