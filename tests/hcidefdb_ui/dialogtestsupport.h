/*
 * A test loads its definition text through a real file, fills the public maps of the parameter
 * memory, and gives the recording sender to the code under test. That code reaches the maps
 * through the pointer it gets when it locks, and whatever it sends is appended to one list in call
 * order. The containers in that list can then be turned into plain lines and compared. Lock use is
 * only counted and flagged here, so a test has to compare the counters itself.
 */
#pragma once
// Shared pieces of the command parameters dialog tests: definition texts
// loaded as files of the program folder, a parameter memory held in maps, a
// local client that records what it was asked to send and checks that every
// lock is released, and an owner window that records what it is told.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "testenv.h"

namespace dialogtest {

// Loads the text as a definition file of the program folder.
inline std::unique_ptr<HCIDefDB_t> LoadDefinitions(const std::string& text, const std::string& name = "Dialog.txt") {
  testenv::WriteFile(testenv::Dir() + "/program/" + name, text);
  auto db = std::make_unique<HCIDefDB_t>(name.c_str());
  // A failed load is reported together with the text but does not stop the test, and the caller
  // still receives the database object.
  EXPECT_EQ(db->Load(), 0) << text;
  return db;
}

// The parameter memory of one transport, as maps.
class FakeMemory_t : public ParameterMemory_t {
 public:
  // Numbers and texts live in separate maps, so one name can have both. The transport argument is
  // ignored by the lookups, so entries answer for whatever transport is asked about.
  std::map<std::string, uint32> transport_ints;
  std::map<std::string, std::string> transport_strings;
  std::map<std::pair<uint16, std::string>, uint32> connection_ints;
  std::map<std::pair<uint16, std::string>, std::string> connection_strings;
  std::map<std::pair<std::string, std::string>, uint32> address_ints;
  std::map<std::pair<std::string, std::string>, std::string> address_strings;
  // Independent of the set below: an address can have values here without counting as discovered.
  std::map<std::pair<std::string, std::string>, uint32> discovered_ints;
  std::set<std::string> discovered;
  std::vector<uint16> handles;
  std::vector<std::string> addresses;

  template <typename Map, typename Key>
  static bool Find(const Map& map, const Key& key, uint32& value) {
    auto found = map.find(key);
    if (found == map.end()) return false;
    // Reached only on a hit; after a miss the caller's value keeps what it held before.
    value = found->second;
    return true;
  }
  template <typename Map, typename Key>
  static const char* FindText(const Map& map, const Key& key) {
    auto found = map.find(key);
    // A stored empty text gives a non-null pointer, unlike a missing entry. The pointer refers to
    // the string inside the map and is valid only until that entry is changed or erased.
    return found == map.end() ? nullptr : found->second.c_str();
  }

  bool GetTransportIntParameter(const char*, const char* name, uint32& value) override {
    return Find(transport_ints, std::string(name), value);
  }
  const char* GetTransportStringParameter(const char*, const char* name) override {
    return FindText(transport_strings, std::string(name));
  }
  bool HasConnectionParameter(const char*, uint16 handle, const char* name) override {
    auto key = std::make_pair(handle, std::string(name));
    // Either kind counts: with only a text stored for handle 0x40, this is true while the integer
    // getter returns false.
    return connection_ints.count(key) || connection_strings.count(key);
  }
  bool GetConnectionIntParameter(const char*, uint16 handle, const char* name, uint32& value) override {
    return Find(connection_ints, std::make_pair(handle, std::string(name)), value);
  }
  const char* GetConnectionStringParameter(const char*, uint16 handle, const char* name) override {
    return FindText(connection_strings, std::make_pair(handle, std::string(name)));
  }
  bool HasBDAddrParameter(const char*, const char* address, const char* name) override {
    // Addresses are compared as exact text, so a different letter case is a different key.
    auto key = std::make_pair(std::string(address), std::string(name));
    return address_ints.count(key) || address_strings.count(key);
  }
  bool GetBDAddrIntParameter(const char*, const char* address, const char* name, uint32& value) override {
    return Find(address_ints, std::make_pair(std::string(address), std::string(name)), value);
  }
  const char* GetBDAddrStringParameter(const char*, const char* address, const char* name) override {
    return FindText(address_strings, std::make_pair(std::string(address), std::string(name)));
  }
  bool IsDiscoveredDevice(const char*, const char* address) override { return discovered.count(address) != 0; }
  bool GetDiscoveredDeviceIntParameter(const char*, const char* address, const char* name, uint32& value) override {
    return Find(discovered_ints, std::make_pair(std::string(address), std::string(name)), value);
  }
  // Handles are not derived from the connection maps; a test that adds parameters for a handle
  // must list it here too.
  std::vector<uint16> ListConnectionHandles(const char*, int) override { return handles; }
  std::vector<std::string> CollectKnownBDAddrs() override { return addresses; }
};

// What a send carried.
struct Sent_t {
  std::string kind;
  std::string transport;
  BTProtocolContainer_t parameters;
};

// The local client: records sends; the memory may only be read under its lock.
class RecordingSender_t : public CommandParametersSender_t {
 public:
  FakeMemory_t memory;
  std::vector<Sent_t> sent;
  int locks = 0;
  int unlocks = 0;
  bool locked = false;
  bool nested_lock = false;

  void SendHCICommand(const char* transport, const BTProtocolContainer_t& p) override { Record("hcmd", transport, p); }
  void SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& p) override {
    Record("hcm8", transport, p);
  }
  void SendDiagCommand(const char* transport, const BTProtocolContainer_t& p) override { Record("dcmd", transport, p); }
  ParameterMemory_t* LockParameterPrefs() override {
    // A second lock is noted but neither blocks nor fails. Lock, lock, unlock leaves locked false,
    // nested_lock true, locks 2 and unlocks 1, so the flag alone does not show the imbalance.
    if (locked) nested_lock = true;
    locked = true;
    locks++;
    return &memory;
  }
  void UnlockParameterPrefs() override {
    locked = false;
    unlocks++;
  }

 private:
  void Record(const char* kind, const char* transport, const BTProtocolContainer_t& p) {
    // A null transport is stored as empty text, since std::string cannot be built from null. The
    // entry holds its own container object.
    sent.push_back(Sent_t{kind, transport ? transport : "", p});
  }
};

// The named parameters of a container as "name=value" lines (texts quoted).
inline std::vector<std::string> Describe(const BTProtocolContainer_t& container) {
  std::vector<std::string> lines;
  for (int32 i = 0; i < container.CountParams(); ++i) {
    const char* name = container.ParamName(i);
    // Reset for each parameter, so no number or flag carries over from the previous one.
    uint32 value = 0;
    bool has_int = false, is_signed = false;
    const char* text = container.FindParameterValue(name, value, has_int, is_signed);
    std::string line = std::string(name) + "=";
    // The signed flag decides the reading: 0xFFFFFFFF becomes -1 when signed and 4294967295
    // otherwise.
    if (has_int) line += is_signed ? std::to_string((int32)value) : std::to_string(value);
    // A parameter with both parts gives name=4"text", and one with neither ends at the equals
    // sign.
    if (text != nullptr) line += std::string("\"") + text + "\"";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace dialogtest
