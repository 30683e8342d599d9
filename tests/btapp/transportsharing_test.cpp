// Sharing a transport among windows: which open, protocol and close requests
// reach the server, and what a failed open shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "platform/boxpresenter.h"
#include "win32support/messagecodes.h"

namespace {

class RecordingLink_t : public NullAppLink_t {
 public:
  void OpenTransport(const char* transport) override { calls.push_back(std::string("open ") + transport); }
  void CloseTransport(const char* transport) override { calls.push_back(std::string("clos ") + transport); }
  void Quit() override { calls.push_back("quit"); }
  void SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) override {
    char text[TranProtocol_t::cTextBufferSize];
    protocol.WriteText(text);
    calls.push_back(std::string("setP ") + transport + " " + text + (features ? std::string(" ") + features : ""));
  }
  std::vector<std::string> calls;
};

class TransportSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppLink(&link);
    SetBoxPresenter(&boxes);
  }
  void TearDown() override {
    SetAppLink(nullptr);
    SetBoxPresenter(nullptr);
  }
  TransportSharingRegistrar_t& registrar() { return g_app; }
  RecordingLink_t link;
  ScriptedBoxPresenter_t boxes;
  const TranProtocol_t hci{eBTTP_hci, 0, true, false};
  const TranProtocol_t idle{eBTTP_idle};
};

TEST_F(TransportSharing, OneOpenForTwoWindowsAndTheStoredProtocolAfterIt) {
  registrar().RegisterWindow("usb0", hci, "Nok");
  registrar().RegisterWindow("usb0", hci, "ignored");
  EXPECT_EQ(link.calls, (std::vector<std::string>{"open usb0"}));
  registrar().ProtocolChanged("usb0", idle, 0, false, true);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"open usb0", "setP usb0 HCI Nok"}));
  TransportSharingInfo_t* record = registrar().FindRecord("usb0");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->Registered());
  EXPECT_EQ(record->WindowCount(), 2);

  link.calls.clear();
  registrar().UnregisterWindow("usb0");
  EXPECT_TRUE(link.calls.empty());
  registrar().UnregisterWindow("usb0");
  EXPECT_EQ(link.calls, (std::vector<std::string>{"clos usb0"}));
  EXPECT_EQ(registrar().FindRecord("usb0"), nullptr);
}

TEST_F(TransportSharing, IdleRequestClosesAtOnceAndALaterRequestOpensAgain) {
  registrar().RegisterWindow("com3@115200", hci, nullptr);
  registrar().ProtocolChanged("com3@115200", idle, 0, false, true);
  link.calls.clear();
  registrar().SetWindowProtocol("com3@115200", idle);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"clos com3@115200"}));
  TransportSharingInfo_t* record = registrar().FindRecord("com3@115200");
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->Registered());
  EXPECT_EQ(record->ActiveProtocol().Protocol(), eBTTP_idle);
  EXPECT_EQ(record->WindowCount(), 1);
  link.calls.clear();
  registrar().SetWindowProtocol("com3@115200", hci);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"open com3@115200"}));
  EXPECT_TRUE(record->RegistrationPending());
  registrar().UnregisterWindow("com3@115200");
  EXPECT_EQ(registrar().CountRecords(), 0);
}

TEST_F(TransportSharing, FailedOpenShowsTheTransportErrorAndStaysOpenForAnotherTry) {
  registrar().RegisterWindow("usb0", hci, nullptr);
  registrar().ProtocolChanged("usb0", idle, eSTAT_device_not_present, false, true);
  std::vector<MessageBoxRequest_t> shown = boxes.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Transport Error");
  EXPECT_EQ(shown[0].text.rfind("Opening transport usb0 failed: ", 0), 0u) << shown[0].text;
  TransportSharingInfo_t* record = registrar().FindRecord("usb0");
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->Registered());
  EXPECT_EQ(record->WindowCount(), 1);
  registrar().UnregisterWindow("usb0");
  // Neither pending nor registered: nothing to close.
  EXPECT_EQ(link.calls, (std::vector<std::string>{"open usb0"}));
}

TEST_F(TransportSharing, ProtocolChangeForAnUnknownTransportIsIgnored) {
  registrar().ProtocolChanged("usb9", hci, 0, false, false);
  EXPECT_TRUE(link.calls.empty());
  EXPECT_EQ(registrar().CountRecords(), 0);
}

TEST_F(TransportSharing, FailedCommandShowsOneBoxAndOpenResultsNone) {
  BTCommandContainer_t request;
  request.SetCommand('hcmd');
  request.SetTransport("usb0");
  AsynchMessage_t message(eWMSG_command_complete);
  registrar().CommandComplete(message, request.Data(), request.DataSize(), eSTAT_device_not_present);
  request.SetCommand('open');
  registrar().CommandComplete(message, request.Data(), request.DataSize(), eSTAT_device_not_present);
  BTCommandContainer_t no_transport;
  no_transport.SetCommand('hcmd');
  registrar().CommandComplete(message, no_transport.Data(), no_transport.DataSize(), eSTAT_device_not_present);
  std::vector<MessageBoxRequest_t> shown = boxes.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Command Failed");
  EXPECT_EQ(shown[0].text.rfind("Command failed: ", 0), 0u);
}

// However the program ends, the server stops only after the registrations
// of the windows still open are given back: one close per transport that is
// registered or whose open is on its way, none for one that never opened,
// all before the server's quit (whose closes then find no client left).
TEST_F(TransportSharing, ShutDownGivesBackEveryRegistrationBeforeTheServerQuits) {
  registrar().RegisterWindow("usb0", hci, nullptr);
  registrar().RegisterWindow("usb0", hci, nullptr);  // a second window: one registration
  registrar().ProtocolChanged("usb0", idle, 0, false, true);
  registrar().RegisterWindow("com3@115200", hci, nullptr);  // its open not answered yet
  registrar().RegisterWindow("sdio0", hci, nullptr);
  registrar().ProtocolChanged("sdio0", idle, eSTAT_device_not_present, false, true);  // never opened
  ASSERT_NE(registrar().FindRecord("sdio0"), nullptr);
  ASSERT_TRUE(registrar().FindRecord("com3@115200")->RegistrationPending());
  link.calls.clear();
  boxes.Clear();

  g_app.ShutDownServerLink();
  EXPECT_EQ(link.calls, (std::vector<std::string>{"clos usb0", "clos com3@115200", "quit"}));
  // Given back once: the windows closing later ask nothing more of the server.
  link.calls.clear();
  registrar().UnregisterWindow("usb0");
  registrar().UnregisterWindow("usb0");
  registrar().UnregisterWindow("com3@115200");
  registrar().UnregisterWindow("sdio0");
  EXPECT_TRUE(link.calls.empty());
  EXPECT_EQ(registrar().CountRecords(), 0);
  // With every window closed first (the main window's own close) only the quit is left.
  g_app.ShutDownServerLink();
  EXPECT_EQ(link.calls, (std::vector<std::string>{"quit"}));
}

}  // namespace
