#pragma once
// The serial boot download's end-to-end rig: a server of the test process, a
// script client, and the simulated boot code on a pseudo-terminal mapped to
// a com port, with its memory dumped as JSON after every change; the dump's
// reader, firmware files of a known pattern and the Write_RAM coverage of an
// .hcd file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "btclientserver/btlogrequests.h"
#include "btclientserver/bttransportserial.h"
#include "btvirt.h"
#include "download/bootdownload.h"
#include "download/hcidownload.h"
#include "download/hexfile.h"
#include "download/hexrecord.h"
#include "servertestsupport.h"
#include "simvc.h"
#include "waitfor.h"

namespace dltest {

using namespace servertest;

constexpr const char* kT = "com8@115200";

// The boot code's memory dump: medium -> address -> byte.
typedef std::map<std::string, std::map<uint32, uint8>> Memory_t;

inline Memory_t ReadDump(const std::string& path) {
  Memory_t memory;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // {"flash": [[256, "0102"], ...], ...}: a small reader for this shape.
  size_t at = 0;
  while ((at = s.find('"', at)) != std::string::npos) {
    const size_t end = s.find('"', at + 1);
    const std::string medium = s.substr(at + 1, end - at - 1);
    size_t list_end = s.find("]]", end);
    if (s.compare(end + 1, 4, ": []") == 0) list_end = end + 4;
    size_t run = s.find('[', end);
    while (run != std::string::npos && run < list_end) {
      if (s[run + 1] == '[') {
        run++;
        continue;
      }
      const uint32 address = (uint32)std::strtoul(s.c_str() + run + 1, nullptr, 10);
      const size_t q = s.find('"', run);
      const size_t q2 = s.find('"', q + 1);
      const std::string hex = s.substr(q + 1, q2 - q - 1);
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        memory[medium][address + (uint32)(i / 2)] = (uint8)std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
      run = s.find('[', q2);
    }
    at = list_end == std::string::npos ? s.size() : list_end + 1;
  }
  return memory;
}

class BootDownloadSimVC : public ServerFixture {
 protected:
  void SetUp() override {
    InstallDownloadEngine();
    InstallPacketLogRequests();
    char folder[] = "/tmp/bootdownload.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    m_folder = folder;
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    SetLogRequestHandler(nullptr);
    m_sim.reset();
    EXPECT_EQ(std::vector<std::string>{}, m_asserts.texts());
    std::system(("rm -rf " + m_folder).c_str());
  }
  void StartSim(const char* arch) {
    m_dump = m_folder + "/memory.json";
    m_sim = std::make_unique<testenv::SimVC>(m_rig);
    std::string why;
    ASSERT_TRUE(m_sim->Start(8, &why, {"--boot-code", arch, "--boot-dump", m_dump})) << why;
  }
  // What the device behind the transport logged, for failure messages.
  virtual std::string RigJournal() const { return m_sim != nullptr ? m_sim->Journal() : std::string(); }
  // Opens the transport and sets its protocol.
  void OpenWithProtocol(ScriptClient& client, const char* transport, const char* protocol) {
    ASSERT_EQ(0, Open(client, transport).Status());
    BTCommandContainer_t request = Request('setP', 20);
    request.SetTransport(transport);
    request.SetProtocol(protocol);
    ASSERT_EQ(0, Call(client, request).Status()) << RigJournal();
  }
  void OpenDownload(ScriptClient& client) { OpenWithProtocol(client, kT, "Download"); }
  // The received bytes the com transport holds for its download machine and
  // that the machine has not taken yet; -1 while it has no machine.
  int32 BufferedBytes() {
    int32 count = -1;
    RunOnServer([&] {
      auto* serial = dynamic_cast<BTTransportSerial_t*>(m_server->FindTransport(kT));
      if (serial != nullptr && serial->DownloadStateMachine() != nullptr) count = serial->BytesBuffered();
    });
    return count;
  }
  // A firmware image of count bytes from address, in records of up to 200.
  std::string WriteImage(const char* name, uint32 address, uint32 count, bool intel_hex,
                         std::map<uint32, uint8>* bytes) {
    HexRecordList_t records;
    for (uint32 done = 0; done < count;) {
      const uint32 n = std::min<uint32>(200, count - done);
      std::vector<uint8> data(n);
      for (uint32 i = 0; i < n; ++i) {
        data[i] = (uint8)((address + done + i) * 13 + 5);
        (*bytes)[address + done + i] = data[i];
      }
      records.AddItem(new HexRecord_t(address + done, (uint8)n, data.data()));
      done += n;
    }
    const std::string path = m_folder + "/" + name;
    EXPECT_EQ(0, WriteHexImageFile(path.c_str(), records, intel_hex ? eHFF_intel_hex : eHFF_jhx));
    DeleteAllRecords(records);
    return path;
  }
  // Waits for the download's final status event ("Completed" or an error)
  // on the transport; the transport's read errors on the way (events without
  // a name) go to read_errors.
  BTEventContainer_t FinalStatus(ScriptClient& client, std::vector<std::string>* states = nullptr,
                                 const char* transport = kT, std::vector<status_t>* read_errors = nullptr) {
    for (int i = 0; i < 2000; ++i) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(transport);
      request.SetTimeout(12000);
      BTEventContainer_t event = Call(client, request);
      const char* name = event.FindStringParameterValue("event");
      if (event.Status() == eSTAT_timeout_elapsed) return event;
      if (name == nullptr && read_errors != nullptr) read_errors->push_back(event.Status());
      if (name == nullptr || std::string(name) != "download_status") continue;
      const char* state = event.FindStringParameterValue("State");
      if (states != nullptr) states->push_back(state != nullptr ? state : "");
      // A failure's record carries its status and no state.
      if (event.Status() != 0) return event;
      if (state != nullptr && (std::string(state) == "Completed" || std::string(state).rfind("Error", 0) == 0 ||
                               std::string(state) == "Cancelled" || std::string(state) == "Manual standby"))
        return event;
    }
    return BTEventContainer_t();
  }
  BTEventContainer_t Download(ScriptClient& client, std::initializer_list<std::pair<const char*, const char*>> texts,
                              std::initializer_list<std::pair<const char*, uint32>> ints = {}) {
    BTCommandContainer_t request = Request('dnld', 40);
    request.SetTransport(kT);
    for (const auto& [name, value] : texts) request.AddStringParameter(name, value);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    return Call(client, request);
  }

  // The server's packet log, opened and closed by the script client.
  void OpenLog(ScriptClient& client, const std::string& path) {
    BTCommandContainer_t open = Request('oplf', 60);
    open.SetText(path.c_str());
    ASSERT_EQ(0, Call(client, open).Status());
  }
  void CloseLog(ScriptClient& client) { ASSERT_EQ(0, Call(client, Request('cllf', 61)).Status()); }

  testenv::AssertCollector m_asserts;
  testenv::BtVirt m_rig;  // not started: the simulator answers alone
  std::unique_ptr<testenv::SimVC> m_sim;
  std::string m_folder;
  std::string m_dump;
};

// The Write_RAM coverage of an .hcd file: address -> byte.
// The records of a text packet log: the text between separators.
inline std::vector<std::string> LogRecords(const std::string& text) {
  const std::string separator = "#----------------------------------------------------------------------------\r\n\r\n";
  std::vector<std::string> records;
  for (size_t start = 0, end; (end = text.find(separator, start)) != std::string::npos; start = end + separator.size())
    records.push_back(text.substr(start, end - start));
  return records;
}

inline std::map<uint32, uint8> WriteRAMCoverage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<uint32, uint8> coverage;
  for (size_t at = 0; at + 3 <= bytes.size();) {
    const uint16 opcode = (uint16)(bytes[at] | (bytes[at + 1] << 8));
    const size_t length = bytes[at + 2];
    if (opcode == 0xFC4C && length >= 4 && at + 3 + length <= bytes.size()) {
      const uint32 address = (uint32)bytes[at + 3] | ((uint32)bytes[at + 4] << 8) | ((uint32)bytes[at + 5] << 16) |
                             ((uint32)bytes[at + 6] << 24);
      for (size_t i = 4; i < length; ++i) coverage[address + (uint32)(i - 4)] = bytes[at + 3 + i];
    }
    at += 3 + length;
  }
  return coverage;
}

// HCI download parameters that write only the firmware of path, with that
// write and verify mode.
inline HCIDownloadParams_t FirmwareDownloadParams(const std::string& path, uint8 write_verify_mode) {
  HCIDownloadParams_t params;
  params.SetDownloadMinidriver(false);
  params.SetDownloadFailsafeConfig(false);
  params.SetDownloadFirmware(true);
  params.SetFirmwarePath(path.c_str());
  params.SetWriteVerifyMode(write_verify_mode);
  return params;
}

class HCIDownloadSimVC : public BootDownloadSimVC {
 protected:
  void StartHCISim() {
    m_dump = m_folder + "/memory.json";
    m_sim = std::make_unique<testenv::SimVC>(m_rig);
    std::string why;
    ASSERT_TRUE(m_sim->Start(8, &why, {"--boot-dump", m_dump})) << why;
  }
};

}  // namespace dltest
