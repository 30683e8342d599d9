#pragma once
// Shared pieces of the packet-log tests: the shipped HCI definitions loaded
// once per test process, packets built from hex text, a decoder that records
// its output calls and a record writer that collects its text.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketwriter.h"
#include "btprotocol/bttransportpacket.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "shippeddefinitions.h"
#include "hextext.h"
#include "testenv.h"

namespace packetlogtest {

// "03 0C 00" -> bytes.
inline std::vector<uint8> Hex(const std::string& text) { return testenv::HexBytes(text); }

inline std::vector<uint8> Ascii(const std::string& text) { return std::vector<uint8>(text.begin(), text.end()); }

inline TimeStamp_t SampleTime() {
  TimeStamp_t t{};
  t.year = 2016;
  t.month = 3;
  t.day = 14;
  t.hour = 9;
  t.minute = 5;
  t.second = 27;
  t.microseconds = 123456;
  return t;
}

// A logged packet that owns its record.
struct Packet {
  BTTransportPacket_t record;
  Packet(uint16 context, const std::vector<uint8>& bytes, const char* transport = "usb0",
         const TimeStamp_t& time = SampleTime()) {
    record.Set(transport, time, bytes.data(), (int32)bytes.size(), context, nullptr, nullptr);
  }
};

// The shipped HCI definitions, loaded once per process (tests/support).
using testenv::LoadShippedHCIDefinitions;

// One output call of the decoder, as text.
class RecordingDecoder : public BTPacketDecoder_t {
 public:
  std::vector<std::string> calls;

  void OutputPacketStart(int32 token, const char* marker, const char* title) override {
    calls.push_back("start " + std::to_string(token) + " [" + marker + "] " + title);
  }
  void OutputError(status_t status) override {
    char text[32];
    snprintf(text, sizeof text, "error %08X", (uint32)status);
    calls.push_back(text);
  }
  void OutputLine(const char* text, bool last) override {
    calls.push_back(std::string(last ? "last " : "line ") + text);
  }
  void OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal, const char* text,
                        const char* extra) override {
    char line[512];
    FormatNamedValue(line, sizeof line, name, value, has_value, decimal, text, extra);
    calls.push_back(std::string("value ") + line);
  }
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override {
    calls.push_back(std::string("count ") + name);
  }

  std::vector<std::string> Decode(const BTTransportPacket_t& packet, bool render = true, bool for_log_file = false) {
    calls.clear();
    DecodePacket(&packet, render, for_log_file);
    return calls;
  }
  // The call kinds only ("start", "line", "value", ...).
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const std::string& call : calls) kinds.push_back(call.substr(0, call.find(' ')));
    return kinds;
  }
};

// Collects the record text.
class StringWriter : public BTPacketWriter_t {
 public:
  std::string text;
  void Print(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    char buffer[70000];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text += buffer;
  }
  std::string Write(const BTTransportPacket_t& packet, bool for_log_file = true) {
    text.clear();
    WriteLogEntry(&packet, for_log_file);
    return text;
  }
};

inline const std::string& Separator() {
  static const std::string separator =
      "#----------------------------------------------------------------------------\r\n\r\n";
  return separator;
}

}  // namespace packetlogtest
