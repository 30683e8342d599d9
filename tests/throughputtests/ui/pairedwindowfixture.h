#pragma once
// What the window tests of the paired test windows (throughput, SCO) share:
// the whole program offscreen with controllers of the emulator behind
// pseudo-terminals on COM8 and COM9, a window of a kind opened on one of them
// through the transport select dialog, the controls worked the way a user
// works them, and the boxes shown.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btclientserver/btlocalclient.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btapp/transportselectdialog.h"
#include "btvirt.h"
#include "platform/boxpresenter.h"
#include "throughputtests/throughputtestrequests.h"
#include "throughputtests/ui/throughputwindow.h"
#include "win32support/ui/modaldialog.h"

namespace pairedwindows {

// The port the next transport select dialog chooses.
inline const char*& ChosenPort() {
  static const char* s_port = "com8";
  return s_port;
}

// Chooses the port at 115200 without flow control and closes the dialog.
inline void ChoosePort(TransportSelectDialog_t& dialog) { apprig::AnswerSerialPort(dialog, ChosenPort()); }

// The menu command of the kind, on the port; the new window, or null.
template <typename Window>
Window* OpenWindow(int kind, uint16 command, const char* port) {
  ChosenPort() = port;
  return static_cast<Window*>(apprig::OpenToolWindow(kind, command, port));
}

inline ThroughputWindow_t* OpenThroughputWindow(const char* port = "com8") {
  return OpenWindow<ThroughputWindow_t>(eTWK_throughput, eCMD_throughput, port);
}

// The HCI events the program logs, per transport (for making links between
// the controllers through the program's own command path).
class EventRecorder : public BTPacketSubscriber_t {
 public:
  void PacketReceived(uint32, uint32, const char* transport_name, uint16 data_context, const uint8* bytes, int32 count,
                      std::string&) override {
    if ((data_context & 0x0FFF) != 0x002 || count < 2) return;
    const int32 offset = (data_context & 0x2000) ? 1 : 0;
    std::lock_guard<std::mutex> hold(m_lock);
    m_events.push_back({transport_name, std::vector<uint8>(bytes + offset, bytes + count)});
  }
  // The parameters of the last event of the code on the transport.
  bool Find(const std::string& transport, uint8 code, std::vector<uint8>& parameters) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
      if (it->first == transport && it->second.size() >= 2 && it->second[0] == code) {
        parameters.assign(it->second.begin() + 2, it->second.end());
        return true;
      }
    return false;
  }
  // The parameters of the n-th event (from 1) of the code on the transport.
  bool Nth(const std::string& transport, uint8 code, int n, std::vector<uint8>& parameters) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& [name, event] : m_events)
      if (name == transport && event.size() >= 2 && event[0] == code && --n == 0) {
        parameters.assign(event.begin() + 2, event.end());
        return true;
      }
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::string, std::vector<uint8>>> m_events;
};

// A device address as the command parameters take it.
inline std::string AddressText(const uint8* bytes) {
  char text[16];
  snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", bytes[5], bytes[4], bytes[3], bytes[2], bytes[1], bytes[0]);
  return text;
}

// An HCI command by name through the program's link to the server.
inline void SendCommand(const char* transport, const char* opcode,
                        std::initializer_list<std::pair<const char*, uint32>> ints, const std::string& address = "") {
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("opcode", opcode);
  for (const auto& [name, value] : ints) parameters.AddIntParameter(name, value, false);
  if (!address.empty()) parameters.AddStringParameter("BD_ADDR", address.c_str());
  AppLink().SendHCICommand(transport, parameters, false);
}

// The emulator with COM8 and COM9, the program's definitions and the
// throughput tests installed; the boxes are recorded. A derived fixture that
// adds to SetUp returns when this one skipped or failed.
class PairedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_NE("", m_rig.BridgeToPty(8)) << m_rig.Log();
    ASSERT_NE("", m_rig.BridgeToPty(9)) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    InstallThroughputTests();
    RegisterThroughputWindows();
    SetBoxPresenter(&m_boxes);
  }
  void TearDown() override { SetBoxPresenter(nullptr); }
  bool SetUpStopped() const { return IsSkipped() || HasFatalFailure(); }

  template <typename Window>
  void Type(Window* window, int position, const std::string& text) {
    window->SetControlText(window->Control(position), text.c_str());
    window->OnEditChanged(window->Control(position), 1000 + position);
  }
  template <typename Window>
  void Check(Window* window, int position, bool on) {
    if (window->GetButtonCheck(window->Control(position)) != on)
      qobject_cast<QAbstractButton*>(window->Control(position))->click();
  }
  template <typename Window>
  void Click(Window* window, int position) {
    qobject_cast<QAbstractButton*>(window->Control(position))->click();
  }
  template <typename Window>
  void Select(Window* window, int position, const std::string& text) {
    auto* combo = qobject_cast<QComboBox*>(window->Control(position));
    const int index = combo->findText(QString::fromStdString(text));
    ASSERT_GE(index, 0) << text;
    window->ComboBoxSetCurSel(window->Control(position), index);
    window->OnSelectionChanged(window->Control(position), 1000 + position, index);
  }
  template <typename Window>
  std::string Shown(Window* window, int position) {
    std::string text;
    window->GetControlText(window->Control(position), text);
    return text;
  }
  template <typename Window>
  std::vector<std::string> Items(Window* window, int position) {
    std::vector<std::string> items;
    auto* combo = qobject_cast<QComboBox*>(window->Control(position));
    for (int i = 0; i < combo->count(); i++) items.push_back(combo->itemText(i).toStdString());
    return items;
  }
  template <typename Window>
  bool Enabled(Window* window, int position) {
    return window->Control(position)->isEnabled();
  }
  // The texts of the boxes shown since the last call.
  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    // (An assertion box of the preferences' list of used transports, shown
    // when the transport is chosen, is not this window's.)
    for (const MessageBoxRequest_t& box : m_boxes.Shown())
      if (box.caption != "Assert failed") texts.push_back(box.caption + ": " + box.text);
    m_boxes.Clear();
    return texts;
  }

  testenv::BtVirt m_rig;
  ScriptedBoxPresenter_t m_boxes;
};

}  // namespace pairedwindows
