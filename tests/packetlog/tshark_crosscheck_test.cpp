// An independent check of the packet log: HCI commands, events and ACL data
// are written to a log file, a script of the tests (log2pcap.py) turns the
// log's records into a pcap from nothing but their keywords and braces, and
// tshark's HCI dissector must find the same opcodes, event codes, ACL handles
// and boundary and broadcast flags as the '#' lines of our records say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "btclientserver/btlogwriterfile.h"
#include "packetlogtest.h"

using namespace packetlogtest;

namespace {

std::string Which(const char* program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string ScriptPath() { return std::string(HARPWISE_SOURCE_DIR) + "/tests/packetlog/log2pcap.py"; }

// Runs a shell command; its standard output, or false.
bool RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t got;
  output->clear();
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
  return pclose(pipe) == 0;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// What one record of our log says: "cmd 0xc03", "evt 0xe", "acl 0x1 2 0".
std::string OurView(const std::string& record) {
  auto value = [&](const std::string& name) -> long {
    const size_t at = record.find("\r\n# " + name + " = ");
    if (at == std::string::npos) return -1;
    return std::strtol(record.c_str() + at + 7 + name.size(), nullptr, 0);
  };
  char text[64];
  if (record.find("\r\nHCICommand\r\n") != std::string::npos) {
    snprintf(text, sizeof text, "cmd 0x%lx", value("opcode"));
  } else if (record.find("\r\nHCIEvent\r\n") != std::string::npos) {
    snprintf(text, sizeof text, "evt 0x%lx", value("event"));
  } else {
    snprintf(text, sizeof text, "acl 0x%lx %ld %ld", value("Connection_Handle"), value("Packet_Boundary_Flag"),
             value("Broadcast_Flag"));
  }
  return text;
}

// What tshark says of one frame (fields: opcode, event code, handle, pb, bc).
std::string TheirView(const std::string& line) {
  std::vector<std::string> f = Split(line, '\t');
  f.resize(5);
  auto number = [](const std::string& field) { return std::strtol(field.c_str(), nullptr, 0); };
  char text[64];
  if (!f[0].empty() && f[1].empty()) {
    snprintf(text, sizeof text, "cmd 0x%lx", number(f[0]));
  } else if (!f[1].empty()) {
    snprintf(text, sizeof text, "evt 0x%lx", number(f[1]));
  } else {
    snprintf(text, sizeof text, "acl 0x%lx %ld %ld", number(f[2]), number(f[3]), number(f[4]));
  }
  return text;
}

TEST(TsharkCrossCheck, RecordsOfTheLogDecodeAlikeInTshark) {
  LoadShippedHCIDefinitions();
  const std::string tshark = Which("tshark");
  const std::string python = Which("python3");
  if (tshark.empty() || python.empty()) GTEST_SKIP() << "tshark or python3 is not installed";

  std::string long_name = "13 0C F8";  // Write_Local_Name: 248 bytes of name, rows of 32
  for (int i = 0; i < 248; i++) long_name += i < 10 ? " 41" : " 00";
  std::string long_acl = "02 20 40 00";  // 64 bytes of data
  for (int i = 0; i < 64; i++) long_acl += " 5A";
  struct Sample {
    uint16 context;
    std::string hex;
  };
  const std::vector<Sample> samples = {
      {0x1001, "03 0C 00"},
      {0x0002, "0E 04 01 03 0C 00"},
      {0x1001, "09 10 00"},
      {0x0002, "0E 0A 01 09 10 00 11 22 33 44 55 66"},
      {0x1001, "1A 0C 01 03"},
      {0x0002, "0F 04 00 01 05 04"},
      {0x1001, long_name},
      {0x0002, "03 0B 00 01 00 11 22 33 44 55 66 01 00"},
      {0x1003, "01 20 04 00 01 02 03 04"},
      {0x0003, "0B 21 02 00 AA BB"},
      {0x0003, "0B 11 01 00 CC"},
      {0x1003, "FF 0E 00 00"},
      {0x1003, long_acl},
      {0x0002, "13 05 01 01 00 01 00"},
      {0x0002, "05 04 00 01 00 16"},
  };

  const std::string dir = testenv::MakeSubdir("tshark");
  const std::string log = dir + "/capture.txt";
  {
    BTLogWriterFile_t writer;
    ASSERT_EQ(0, writer.Open(log.c_str()));
    // Info lines in between carry no packet; the script must skip them.
    Packet info(0x0200, Ascii(std::string("HCICommand {01 02 03}") + '\0'), "none");
    ASSERT_EQ(0, writer.WritePacket(&info.record));
    for (const Sample& sample : samples) {
      Packet packet(sample.context, Hex(sample.hex));
      ASSERT_EQ(0, writer.WritePacket(&packet.record));
    }
    ASSERT_EQ(0, writer.Close());
  }

  // Our view, record by record from the file.
  const std::string text = testenv::ReadFile(log);
  std::vector<std::string> ours;
  const std::string separator = "#----------------------------------------------------------------------------\r\n";
  for (size_t start = 0, end; (end = text.find(separator, start)) != std::string::npos;
       start = end + separator.size()) {
    const std::string record = text.substr(start, end - start);
    if (record.find("Info-Log ") != std::string::npos) continue;
    ours.push_back(OurView(record));
  }
  ASSERT_EQ(samples.size(), ours.size());

  const std::string pcap = dir + "/capture.pcap";
  std::string output;
  ASSERT_TRUE(RunCommand("'" + python + "' '" + ScriptPath() + "' '" + log + "' '" + pcap + "'", &output)) << output;
  EXPECT_EQ(std::to_string(samples.size()) + "\n", output);

  const std::string home = dir + "/home";
  const std::string command = "mkdir -p '" + home + "' && HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                              "' XDG_CACHE_HOME='" + home + "' '" + tshark + "' -n -r '" + pcap +
                              "' -T fields -e bthci_cmd.opcode -e bthci_evt.code -e bthci_acl.chandle"
                              " -e bthci_acl.pb_flag -e bthci_acl.bc_flag 2>'" +
                              dir + "/tshark.err'";
  ASSERT_TRUE(RunCommand(command, &output)) << output << testenv::ReadFile(dir + "/tshark.err");
  std::vector<std::string> theirs;
  for (const std::string& line : Split(output, '\n'))
    if (!line.empty()) theirs.push_back(TheirView(line));
  ASSERT_EQ(ours.size(), theirs.size()) << output;
  for (size_t i = 0; i < ours.size(); i++)
    EXPECT_EQ(ours[i], theirs[i]) << "packet " << i + 1 << ": " << samples[i].hex;
}

}  // namespace
