#pragma once
// What the download window tests share: the program run with a recording
// link in place of the server's, the transport select dialog answered with
// COM8, and the simulated boot code's memory dump read back.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "../hcicontrolwindow/apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/transportselectdialog.h"
#include "win32support/ui/modaldialog.h"

namespace downloadwindowtest {

// Runs the body inside the program with the link in place (first is run
// before it, in the program); the program ends cleanly and the body ran.
inline void RunWithLink(AppServerLink_t& link, const std::function<void()>& body,
                        const std::function<void()>& first = nullptr) {
  bool ran = false;
  const int code = apprig::RunProgram([&]() {
    AppServerLink_t* previous = &AppLink();
    SetAppLink(&link);
    if (first) first();
    body();
    SetAppLink(previous);
    ran = true;
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(ran);
}

// The transport select dialog's answer: COM8 at 115200.
inline void ChooseCom8(TransportSelectDialog_t& dialog) {
  WindowHandle_t handle = dialog.WindowHandle();
  if (auto* radio = qobject_cast<QAbstractButton*>(GetDlgItem(handle, kTSD_uart_radio))) radio->click();
  if (auto* ports = qobject_cast<QComboBox*>(GetDlgItem(handle, kTSD_uart_port_combo))) ports->setEditText("com8");
  if (auto* rates = qobject_cast<QComboBox*>(GetDlgItem(handle, kTSD_uart_baud_combo))) rates->setEditText("115200");
  if (auto* ok = qobject_cast<QAbstractButton*>(GetDlgItem(handle, IDOK))) ok->click();
}

// The memory dump's text of one medium: "[[address, \"hex\"], ...]".
inline std::string MediumText(const std::string& path, const std::string& medium) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const size_t key = s.find("\"" + medium + "\"");
  if (key == std::string::npos) return "";
  const size_t end = s.find("]]", key);
  return s.substr(key, end == std::string::npos ? std::string::npos : end - key);
}

// {"flash": [[address, "hex"], ...], ...}: the bytes of one medium.
inline std::map<uint32, uint8> ReadMedium(const std::string& path, const std::string& medium) {
  const std::string s = MediumText(path, medium);
  std::map<uint32, uint8> bytes;
  size_t at = s.find('[');
  while (at != std::string::npos) {
    if (s[at + 1] == '[') {
      at++;
      continue;
    }
    const uint32 address = (uint32)std::strtoul(s.c_str() + at + 1, nullptr, 10);
    const size_t q = s.find('"', at);
    const size_t q2 = s.find('"', q + 1);
    if (q == std::string::npos || q2 == std::string::npos) break;
    const std::string hex = s.substr(q + 1, q2 - q - 1);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes[address + (uint32)(i / 2)] = (uint8)std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
    at = s.find('[', q2);
  }
  return bytes;
}

}  // namespace downloadwindowtest
