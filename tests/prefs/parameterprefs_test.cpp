// The parameter memory: entries and their folding and Packet_Type merging,
// the bounded group lists, the queries, and learning from raw HCI packets
// decoded with the shipped definitions, with the change notices counted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "prefs/parameterprefs.h"
#include "shippeddefinitions.h"

namespace {

// Stands in for the program's listener and records what the memory announces. The transport name
// is copied into a string, so the list stays valid after the call; addresses are only counted.
class CountingNotices_t : public ParameterPrefsNotices_t {
 public:
  void ConnectionsChanged(const char* transport) override { connections.push_back(transport); }
  void BDAddrsChanged() override { ++bd_addrs; }
  std::vector<std::string> connections;
  int bd_addrs = 0;
};

const char* const cUSB = "usb0";

// Device addresses as the packets carry them (least significant byte first)
// and as the memory names them.
const std::vector<uint8> cPeerBytes = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
const char* const cPeer = "112233445566";
const std::vector<uint8> cOtherBytes = {0x01, 0xEF, 0xCD, 0xAB, 0x00, 0x00};
// Leading zero bytes are kept, so an address is always twelve hex digits.
const char* const cOther = "0000ABCDEF01";

// Joins byte runs in the order given, which lets the packet builders mix fixed fields with
// addresses and keys.
std::vector<uint8> Cat(std::initializer_list<std::vector<uint8>> parts) {
  std::vector<uint8> all;
  for (const std::vector<uint8>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An HCI command: opcode, length, parameters.
std::vector<uint8> Command(uint16 opcode, const std::vector<uint8>& parameters) {
  // The opcode goes low byte first, so 0x0405 becomes 05 04. The length is a single byte, hence at
  // most 255 bytes of parameters.
  return Cat({{(uint8)opcode, (uint8)(opcode >> 8), (uint8)parameters.size()}, parameters});
}
// An event starts with its code and length, with no packet type byte in front; the memory is fed
// in the same form.
std::vector<uint8> Event(uint8 code, const std::vector<uint8>& parameters) {
  return Cat({{code, (uint8)parameters.size()}, parameters});
}

std::vector<uint8> CreateConnection(const std::vector<uint8>& peer, uint16 packet_type) {
  // Packet_Type, Page_Scan_Repetition_Mode R1, Page_Scan_Mode 0, no clock
  // offset, role switch allowed.
  return Command(0x0405, Cat({peer, {(uint8)packet_type, (uint8)(packet_type >> 8), 0x01, 0x00, 0x00, 0x00, 0x01}}));
}
// The parameters are status, handle low byte first, address, link type and encryption mode, 11
// bytes in all. Link type 0 is SCO, 1 ACL and 2 eSCO. A status other than 0 means that no
// connection came about.
std::vector<uint8> ConnectionComplete(uint8 status, uint16 handle, const std::vector<uint8>& peer, uint8 link_type) {
  return Event(0x03, Cat({{status, (uint8)handle, (uint8)(handle >> 8)}, peer, {link_type, 0x00}}));
}
// The status is 0 and the last byte is the reason, 0x13, the remote user ending the connection.
std::vector<uint8> DisconnectionComplete(uint16 handle) {
  return Event(0x05, {0x00, (uint8)handle, (uint8)(handle >> 8), 0x13});
}
// Inquiry Result with the responses' addresses; the arrayed parameters follow
// one another parameter by parameter, as the definitions lay them out.
std::vector<uint8> InquiryResult(const std::vector<std::vector<uint8>>& peers) {
  // Each response takes 14 bytes, so three of them with this count make 43 parameter bytes. Class
  // and clock offset grow with the index, which lets a test tell whether a value was filed under
  // the right device.
  const uint8 n = (uint8)peers.size();
  std::vector<uint8> p = {n};
  for (const auto& peer : peers) p.insert(p.end(), peer.begin(), peer.end());
  for (uint8 i = 0; i < n; i++) p.push_back(0x01);                                   // Page_Scan_Repetition_Mode
  for (uint8 i = 0; i < n; i++) p.push_back(0x02);                                   // Page_Scan_Period_Mode
  for (uint8 i = 0; i < n; i++) p.push_back(0x00);                                   // Page_Scan_Mode
  for (uint8 i = 0; i < n; i++) p.insert(p.end(), {(uint8)(0x04 + i), 0x02, 0x5A});  // Class_of_Device
  for (uint8 i = 0; i < n; i++) p.insert(p.end(), {(uint8)(0x10 * (i + 1)), 0x00});  // Clock_Offset
  return Event(0x02, p);
}
// The parameters are the number of command packets allowed, opcode 0x1009 low byte first, status 0
// and the address.
std::vector<uint8> ReadBDAddrComplete(const std::vector<uint8>& address) {
  return Event(0x0E, Cat({{0x01, 0x09, 0x10, 0x00}, address}));
}

// Building a std::string from a null pointer is undefined, so a missing value becomes a readable
// word that no stored address equals.
std::string Text(const char* text) { return text != nullptr ? text : "<none>"; }

class ParameterPrefsTest : public ::testing::Test {
 protected:
  // Learning decodes packets with these definitions. A fatal failure here keeps the test body from
  // running, where it would otherwise fail with misleading results.
  void SetUp() override { ASSERT_TRUE(testenv::LoadShippedHCIDefinitions()); }

  // The result is dereferenced unchecked: looking up a transport not seen before adds it, and
  // tests rely on that.
  TransportParameterPrefs_t& Usb() { return *m_prefs.FindTransport(cUSB); }
  void Cmd(const std::vector<uint8>& bytes) { m_prefs.LearnFromCommand(cUSB, bytes.data(), (int32)bytes.size()); }
  void Evt(const std::vector<uint8>& bytes) { m_prefs.LearnFromEvent(cUSB, bytes.data(), (int32)bytes.size()); }
  uint32 ConnectionInt(uint16 handle, const char* name) {
    // The marker comes back when nothing is found, because the query then leaves the value alone.
    // Tests compare with 0xDEADBEEF to show that a parameter is absent.
    uint32 value = 0xDEADBEEF;
    m_prefs.GetConnectionIntParameter(cUSB, handle, name, value);
    return value;
  }
  uint32 TransportInt(const char* name) {
    uint32 value = 0xDEADBEEF;
    m_prefs.GetTransportIntParameter(cUSB, name, value);
    return value;
  }

  // Declared before the memory, which takes its address: members are built in this order and
  // destroyed in reverse, so the listener outlives its user.
  CountingNotices_t m_notices;
  ParameterPrefs_t m_prefs{&m_notices};
};

// ---- Entries and groups ----------------------------------------------------------------

TEST(ParameterPrefsEntry, PacketTypeMergesSCOAndACLBitsSeparately) {
  struct Step_t {
    uint32 stored;
    uint32 reads;
  };
  // From a new entry (every bit set): ACL types replace the ACL bits, SCO
  // types the SCO bits, 0 clears.
  const Step_t steps[] = {{0xCC18, 0xCCF8}, {0x0020, 0xCC38}, {0x0008, 0x0028}, {0, 0}, {0x0040, 0x0040}};
  // One group serves all steps, as each builds on the last. The SCO bits are 0x00E0: 0xCC18
  // replaces the others and leaves 0xCCF8, 0x0020 then changes only the SCO part to give 0xCC38,
  // and 0x0008 keeps that 0x0020 and gives 0x0028.
  ParameterPrefsGroup_t group;
  for (const Step_t& step : steps) {
    group.SetIntValue("Packet_Type", step.stored);
    uint32 value = 0;
    ASSERT_TRUE(group.FindIntegerParameter("Packet_Type", value));
    EXPECT_EQ(value, step.reads) << std::hex << "after storing 0x" << step.stored;
  }
  // Any other name stores the value as it is.
  group.SetIntValue("Packet_Types", 0xCC18);
  uint32 value = 0;
  ASSERT_TRUE(group.FindIntegerParameter("Packet_Types", value));
  EXPECT_EQ(value, 0xCC18u);
}

TEST(ParameterPrefsEntry, ArrayElementsOfAddressNamesShareTheRootEntry) {
  struct Case_t {
    const char* stored;
    const char* entry;  // the one entry the group then holds
  };
  const Case_t cases[] = {
      {"Connection_Handle[2]", "Connection_Handle"},
      {"BD_ADDR[1]", "BD_ADDR"},
      {"bd_addr[7]", "bd_addr"},  // root compared without case, kept as written
      {"Link_Key[0]", "Link_Key"},
      {"Page_Scan_Mode[2]", "Page_Scan_Mode[2]"},
      {"Connection_Handle[", "Connection_Handle["},  // not an array element
  };
  for (const Case_t& c : cases) {
    // A new group for each name makes the count of one prove that the value went to a single
    // entry, with none left under the indexed name.
    ParameterPrefsGroup_t group;
    group.SetIntValue(c.stored, 5);
    ASSERT_EQ(group.CountEntries(), 1) << c.stored;
    EXPECT_STREQ(group.EntryAt(0)->Name(), c.entry) << c.stored;
    uint32 value = 0;
    EXPECT_TRUE(group.FindIntegerParameter(c.entry, value) && value == 5) << c.stored;
  }
}

TEST(ParameterPrefsEntry, EntriesStaySortedAndTextAndIntegerReplaceEachOther) {
  ParameterPrefsGroup_t group(0x0042);
  // The names come unsorted and "a" comes twice, so six calls must leave five entries. Order is by
  // character code, which puts capitals before small letters.
  for (const char* name : {"b", "a", "Z", "c", "B_", "a"}) group.SetIntValue(name, 1);
  std::vector<std::string> names;
  for (int32 i = 0; i < group.CountEntries(); i++) names.push_back(group.EntryAt(i)->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"B_", "Z", "a", "b", "c"}));

  uint32 value = 0;
  group.SetStringValue("a", "short");
  EXPECT_FALSE(group.FindIntegerParameter("a", value)) << "a string-valued entry is no integer";
  // Storing a longer text over a shorter one checks that the entry does not keep to the room of
  // its first value.
  group.SetStringValue("a", "a much longer text than before");
  EXPECT_EQ(Text(group.GetStringValue("a")), "a much longer text than before");
  // An entry holds one kind of value at a time, so the integer makes the text unavailable.
  group.SetIntValue("a", 9);
  EXPECT_EQ(group.GetStringValue("a"), nullptr);
  EXPECT_TRUE(group.FindIntegerParameter("a", value) && value == 9);

  group.RemoveParameter("b");
  EXPECT_FALSE(group.HasParameter("b"));
  EXPECT_TRUE(group.HasHandle(0x0042));
  EXPECT_TRUE(ParameterPrefsGroup_t(0x10042).HasHandle(0x0042)) << "only the low 16 bits are the handle";
}

TEST(ParameterPrefsEntry, OverlongNamesAreRefusedWithoutAnAssertion) {
  // It has to exist before the calls below, so that it is there to count any assertion they raise.
  testenv::AssertCollector asserts;
  ParameterPrefsGroup_t group;
  // The limit is 255 characters. A name one longer is dropped whole, not cut to fit, or it would
  // have overwritten the first entry with 2.
  const std::string longest(255, 'x'), too_long(256, 'x');
  group.SetIntValue(longest.c_str(), 1);
  group.SetIntValue(too_long.c_str(), 2);
  EXPECT_TRUE(group.HasParameter(longest.c_str()));
  EXPECT_FALSE(group.HasParameter(too_long.c_str()));
  EXPECT_EQ(group.CountEntries(), 1);
  EXPECT_EQ(asserts.count(), 0u);
}

// ---- Group lists -------------------------------------------------------------------------

TEST_F(ParameterPrefsTest, FullListsDropTheirMiddleGroup) {
  auto keys = [](const List_t<ParameterPrefsGroup_t>& list) {
    std::vector<std::string> texts;
    for (int32 i = 0; i < list.CountItems(); i++) {
      const ParameterPrefsGroup_t* group = list.ItemAt(i);
      // Connection groups are keyed by handle and have no key text, so the number stands in as
      // decimal text, the same form in which the add function returns it.
      texts.push_back(group->KeyText() ? group->KeyText() : std::to_string(group->KeyHandle()));
    }
    return texts;
  };
  auto address = [](int32 i) {
    char text[16];
    // Seven zeros and five hex digits make the twelve of an address; index 200 gives
    // "0000000000C8". The buffer also has room for the terminator.
    snprintf(text, sizeof text, "0000000%05X", (unsigned)i);
    return std::string(text);
  };
  struct Case_t {
    const char* list;
    int32 limit;
    int32 dropped;
    std::function<std::string(int32)> add;  // adds the i-th group, returns its key
    // A reference, not a copy, so that reading the keys again after an addition shows the changed
    // list.
    const List_t<ParameterPrefsGroup_t>& groups;
  };
  const Case_t cases[] = {
      {"connections", 44, 22,
       [&](int32 i) {
         m_prefs.LearnFromACLHandle(cUSB, (uint16)(0x100 + i));
         return std::to_string(0x100 + i);
       },
       Usb().Connections()},
      {"pending", 44, 22,
       [&](int32 i) {
         Usb().FindPendingConnection(address(i).c_str(), true);
         return address(i);
       },
       Usb().PendingConnections()},
      {"BD_ADDR groups", 44, 22,
       [&](int32 i) {
         Usb().FindBDAddrGroup(address(i).c_str(), true);
         return address(i);
       },
       Usb().BDAddrGroups()},
      {"discovered", 200, 100,
       [&](int32 i) {
         Usb().FindDiscoveredDevice(address(i).c_str(), true);
         return address(i);
       },
       Usb().DiscoveredDevices()},
  };
  for (const Case_t& c : cases) {
    for (int32 i = 0; i < c.limit; i++) c.add(i);
    // The keys are taken while the list is exactly full, which also shows that nothing is dropped
    // before the limit is passed. The expected result is then worked out from this snapshot.
    std::vector<std::string> expected = keys(c.groups);
    ASSERT_EQ((int32)expected.size(), c.limit) << c.list;
    // The index is half the limit, counted from 0: 22 of 44 and 100 of 200. The oldest groups
    // therefore survive while one from the middle goes.
    expected.erase(expected.begin() + c.dropped);
    expected.push_back(c.add(c.limit));
    EXPECT_EQ(keys(c.groups), expected) << c.list << ": the group at index " << c.dropped
                                        << " goes, the new one is last";
  }
  // The 45th connection was announced like every new one.
  EXPECT_EQ(m_notices.connections.size(), 45u);
}

TEST_F(ParameterPrefsTest, FortyFifthConnectionFromEventsDropsTheTwentyThirdOldest) {
  for (uint16 i = 0; i < 45; i++) {
    // Only the lowest address byte changes, so every connection has a peer of its own as well as
    // its own handle.
    std::vector<uint8> peer = {(uint8)i, 0, 0, 0, 0, 0x01};
    Evt(ConnectionComplete(0x00, (uint16)(0x0010 + i), peer, 0x01));
  }
  const List_t<ParameterPrefsGroup_t>& groups = Usb().Connections();
  ASSERT_EQ(groups.CountItems(), 44);
  EXPECT_EQ(groups.ItemAt(21)->KeyHandle(), 0x0010 + 21);
  // Groups before the dropped one keep their index and later ones move down by one: index 21 still
  // holds 0x0025, index 22 now holds 0x0027, and the newest, 0x003C, is at 43.
  EXPECT_EQ(groups.ItemAt(22)->KeyHandle(), 0x0010 + 23) << "handle 0x0026 (index 22) was dropped";
  EXPECT_EQ(groups.ItemAt(43)->KeyHandle(), 0x0010 + 44);
  EXPECT_FALSE(m_prefs.IsConnectionHandleKnown(cUSB, 0x0010 + 22, 0));
  EXPECT_TRUE(m_prefs.IsConnectionHandleKnown(cUSB, 0x0010 + 44, 1));
}

// ---- Queries ---------------------------------------------------------------------------------

TEST_F(ParameterPrefsTest, QueriesOnAnUnknownTransportFindNothingAndLeaveAnEmptyMemory) {
  uint32 value = 0;
  EXPECT_EQ(m_prefs.CountTransports(), 0);
  // Even a failed query adds the transport to the memory, with nothing in it. Later queries for
  // the same name reuse it, so the count stays at one.
  EXPECT_FALSE(m_prefs.GetConnectionIntParameter("com3", 1, "Link_Type", value));
  EXPECT_EQ(m_prefs.CountTransports(), 1);
  // Starts at a value that is no possible answer, so the 0 must have been written by the call
  // although it returns null.
  uint16 count = 99;
  EXPECT_EQ(m_prefs.ListConnectionHandles("com3", 0, count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(m_prefs.GetFirstPendingConnectionBDAddr("com3"), nullptr);
  EXPECT_FALSE(m_prefs.IsDiscoveredDevice("com3", cPeer));
  EXPECT_EQ(m_prefs.CountTransports(), 1);
}

TEST_F(ParameterPrefsTest, LinkFiltersOfListedAndKnownHandles) {
  // 0x0001 ACL, 0x0002 SCO, 0x0003 seen only in data (no link type).
  Evt(ConnectionComplete(0x00, 0x0001, cPeerBytes, 0x01));
  Evt(ConnectionComplete(0x00, 0x0002, cPeerBytes, 0x00));
  m_prefs.LearnFromACLHandle(cUSB, 0x0003);
  struct Case_t {
    int32 filter;
    std::vector<uint16> listed;
    bool known[3];
  };
  // Handle 3 has no link type, and the two queries treat it differently: the list includes it
  // under either filter, while the check for a known handle accepts it only with filter 0.
  const Case_t cases[] = {
      {0, {1, 2, 3}, {true, true, true}},
      {1, {1, 3}, {true, false, false}},
      {2, {2, 3}, {false, true, false}},
  };
  for (const Case_t& c : cases) {
    uint16 count = 0;
    uint16* handles = m_prefs.ListConnectionHandles(cUSB, c.filter, count);
    std::vector<uint16> listed(handles, handles + count);
    // The list is a new array that the caller must free, so it is copied into a vector first.
    delete[] handles;
    EXPECT_EQ(listed, c.listed) << "filter " << c.filter;
    for (uint16 h = 1; h <= 3; h++)
      EXPECT_EQ(m_prefs.IsConnectionHandleKnown(cUSB, h, c.filter), c.known[h - 1])
          << "filter " << c.filter << " handle " << h;
  }
}

TEST_F(ParameterPrefsTest, KnownAddressesOverTransportsAreOneUpperCaseSortedList) {
  // The same address in small letters here and in capitals on another transport must give one
  // collected entry, as case is ignored and transports are merged.
  Usb().FindBDAddrGroup("00000000abcd", true);
  m_prefs.FindTransport("com1")->FindBDAddrGroup("00000000ABCD", true);
  m_prefs.FindTransport("com1")->FindDiscoveredDevice("FFEEDDCCBBAA", true);
  m_prefs.FindTransport("com1")->FindPendingConnection("777777777777", true);
  Evt(ConnectionComplete(0x00, 0x0005, cPeerBytes, 0x01));
  // Gives the second transport an address of its own, which then counts as known. The call also
  // changes the "BD_ADDR" value inside that transport's address group, but the key "00000000ABCD"
  // stays.
  m_prefs.SetBDAddrInAllGroups("com1", "0123456789ab");
  EXPECT_EQ(m_prefs.CollectKnownBDAddrs(),
            (std::vector<std::string>{"00000000ABCD", "0123456789AB", cPeer, "FFEEDDCCBBAA"}));
  EXPECT_TRUE(m_prefs.IsCollectedBDAddr("ffeeddccbbaa"));
  EXPECT_FALSE(m_prefs.IsCollectedBDAddr("777777777777")) << "a pending connection is not yet known";
  EXPECT_TRUE(m_prefs.IsKnownBDAddr("00000000abcd"));
  EXPECT_TRUE(m_prefs.IsKnownBDAddr("0123456789AB"));
  // The two queries differ in scope: the collected list includes discovered devices, this one
  // leaves them out.
  EXPECT_FALSE(m_prefs.IsKnownBDAddr("FFEEDDCCBBAA")) << "discovered devices are not connected ones";
}

TEST_F(ParameterPrefsTest, SetBDAddrInAllGroupsSkipsPendingAndDiscoveredDevices) {
  // One completed connection fills the three places that the call must reach: the transport, the
  // connection and the peer's address group.
  Evt(ConnectionComplete(0x00, 0x0005, cPeerBytes, 0x01));
  Usb().FindPendingConnection(cOther, true);
  Usb().FindDiscoveredDevice(cOther, true);
  m_prefs.SetBDAddrInAllGroups(cUSB, "A1A2A3A4A5A6");
  EXPECT_EQ(Text(m_prefs.GetTransportStringParameter(cUSB, "BD_ADDR")), "A1A2A3A4A5A6");
  EXPECT_EQ(Text(m_prefs.GetConnectionStringParameter(cUSB, 0x0005, "BD_ADDR")), "A1A2A3A4A5A6");
  // The group is still found under the old address, because its key is separate from the "BD_ADDR"
  // entry that was overwritten.
  EXPECT_EQ(Text(m_prefs.GetBDAddrStringParameter(cUSB, cPeer, "BD_ADDR")), "A1A2A3A4A5A6");
  EXPECT_FALSE(Usb().FindPendingConnection(cOther, false)->HasParameter("BD_ADDR"));
  EXPECT_FALSE(Usb().FindDiscoveredDevice(cOther, false)->HasParameter("BD_ADDR"));
}

// ---- Learning from raw packets ----------------------------------------------------------------

TEST_F(ParameterPrefsTest, ResetCommandClearsOnlyTheConnections) {
  Cmd(CreateConnection(cOtherBytes, 0xCC18));
  Evt(InquiryResult({cOtherBytes}));
  Evt(ReadBDAddrComplete(cPeerBytes));
  m_prefs.LearnFromACLHandle(cUSB, 0x0042);
  ASSERT_EQ(Usb().Connections().CountItems(), 1);
  // The packets above raise notices of their own, so the checks below count from here.
  const size_t announced = m_notices.connections.size();
  const int32 transport_entries = Usb().TransportGroup().CountEntries();

  // Reset carries no parameters. It drops the connections of this transport and keeps what is
  // known about devices and pending requests.
  Cmd(Command(0x0C03, {}));
  EXPECT_EQ(Usb().Connections().CountItems(), 0);
  EXPECT_EQ(m_notices.connections.size(), announced + 1) << "'chch' for the cleared connections";
  EXPECT_EQ(Usb().PendingConnections().CountItems(), 1);
  EXPECT_EQ(Usb().DiscoveredDevices().CountItems(), 1);
  EXPECT_EQ(Usb().BDAddrGroups().CountItems(), 2) << "the pending peer and the controller's own address";
  EXPECT_EQ(Usb().TransportGroup().CountEntries(), transport_entries) << "a reset files nothing else";
  Cmd(Command(0x0C03, {}));
  EXPECT_EQ(m_notices.connections.size(), announced + 1) << "no connection, no 'chch'";
}

TEST_F(ParameterPrefsTest, ConnectionLifecycleFromPendingToConnectedToGone) {
  struct Step_t {
    const char* what;
    std::vector<uint8> packet;
    bool is_command;
    // The return type must be void for the fatal checks inside. Such a failure leaves only the
    // check, and the loop goes on to the next packet.
    std::function<void()> check;
  };
  const Step_t steps[] = {
      {"Create_Connection", CreateConnection(cPeerBytes, 0xCC18), true,
       [&] {
         ParameterPrefsGroup_t* pending = Usb().FindPendingConnection(cPeer, false);
         ASSERT_NE(pending, nullptr);
         uint32 value = 0;
         EXPECT_TRUE(pending->FindIntegerParameter("Packet_Type", value) && value == 0xCCF8) << std::hex << value;
         EXPECT_TRUE(pending->FindIntegerParameter("Allow_Role_Switch", value) && value == 1);
         EXPECT_EQ(Text(m_prefs.GetFirstPendingConnectionBDAddr(cUSB)), cPeer);
         EXPECT_EQ(Usb().Connections().CountItems(), 0);
         // The command's own values go to the peer's device group as well.
         EXPECT_TRUE(m_prefs.HasBDAddrParameter(cUSB, cPeer, "Page_Scan_Repetition_Mode"));
       }},
      {"Connection Complete", ConnectionComplete(0x00, 0x002A, cPeerBytes, 0x01), false,
       [&] {
         // Completion moves the pending values into the new connection and then the pending group
         // is gone, so one peer is not in both lists.
         EXPECT_EQ(Usb().FindPendingConnection(cPeer, false), nullptr);
         EXPECT_EQ(Text(m_prefs.GetConnectionStringParameter(cUSB, 0x002A, "BD_ADDR")), cPeer);
         EXPECT_EQ(ConnectionInt(0x002A, "Link_Type"), 1u);
         EXPECT_EQ(ConnectionInt(0x002A, "Packet_Type"), 0xFFFFu) << "0xCCF8 merged into a new entry";
         EXPECT_EQ(ConnectionInt(0x002A, "Page_Scan_Repetition_Mode"), 1u);
         EXPECT_EQ(ConnectionInt(0x002A, "Allow_Role_Switch"), 1u);
         // The transport remembers the handle too, which is why the disconnection has to clear it
         // there as well as in the peer's group.
         EXPECT_EQ(TransportInt("Connection_Handle"), 0x002Au);
         uint32 handle = 0;
         EXPECT_TRUE(m_prefs.GetBDAddrIntParameter(cUSB, cPeer, "Connection_Handle", handle) && handle == 0x002A);
         EXPECT_EQ(m_notices.connections, std::vector<std::string>{cUSB});
       }},
      {"Role Change", Event(0x12, Cat({{0x00}, cPeerBytes, {0x01}})), false,
       [&] {
         uint32 role = 0;
         EXPECT_TRUE(m_prefs.GetBDAddrIntParameter(cUSB, cPeer, "Role", role) && role == 1) << "New_Role is \"Role\"";
         EXPECT_FALSE(m_prefs.HasBDAddrParameter(cUSB, cPeer, "New_Role"));
         EXPECT_FALSE(m_prefs.HasBDAddrParameter(cUSB, cPeer, "Status"));
       }},
      {"Disconnection Complete", DisconnectionComplete(0x002A), false,
       [&] {
         EXPECT_EQ(Usb().Connections().CountItems(), 0);
         EXPECT_EQ(TransportInt("Connection_Handle"), 0xDEADBEEFu) << "the gone handle is forgotten";
         EXPECT_FALSE(m_prefs.HasBDAddrParameter(cUSB, cPeer, "Connection_Handle"));
         EXPECT_TRUE(m_prefs.HasBDAddrParameter(cUSB, cPeer, "Role")) << "the device is still known";
         // One notice for the connection and one for its end; the role change between them raises
         // none.
         EXPECT_EQ(m_notices.connections.size(), 2u);
         EXPECT_FALSE(m_prefs.HasBDAddrParameter(cUSB, cPeer, "Reason"));
       }},
  };
  // The order matters, since each packet works on the state left by the one before: the
  // disconnection names only a handle, which the completion has tied to the peer.
  for (const Step_t& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.is_command)
      Cmd(step.packet);
    else
      Evt(step.packet);
    step.check();
  }
}

TEST_F(ParameterPrefsTest, FailedConnectionCompleteDeletesThePendingConnectionOnly) {
  Cmd(CreateConnection(cPeerBytes, 0xCC18));
  Cmd(CreateConnection(cOtherBytes, 0x0008));
  ASSERT_EQ(Usb().PendingConnections().CountItems(), 2);
  // The status is not 0, so handle 0 must not be filed as a connection. Only the request to the
  // named peer is dropped, and no listener is told.
  Evt(ConnectionComplete(0x04, 0x0000, cPeerBytes, 0x01));  // Page Timeout
  EXPECT_EQ(Usb().FindPendingConnection(cPeer, false), nullptr);
  EXPECT_NE(Usb().FindPendingConnection(cOther, false), nullptr);
  EXPECT_EQ(Usb().Connections().CountItems(), 0);
  EXPECT_TRUE(m_notices.connections.empty());
}

// What passes from a pending connection to the connection depends on the
// link type and on the command that set it up. The connection's new
// "Packet_Type" entry merges the pending value into all bits set.
TEST_F(ParameterPrefsTest, PendingValuesPassByLinkTypeAndSetUp) {
  // The last byte of a Connection Request is the link type, SCO here and ACL in the next one. The
  // command that accepts has no packet types, so the pending entry takes them from this.
  const std::vector<uint8> cSCORequest = Event(0x04, Cat({cPeerBytes, {0x04, 0x02, 0x5A, 0x00}}));
  const std::vector<uint8> cACLRequest = Event(0x04, Cat({cPeerBytes, {0x04, 0x02, 0x5A, 0x01}}));
  // The last byte is the role, 0 to become master. It should reach the connection for an ACL link
  // only.
  const std::vector<uint8> cAccept = Command(0x0409, Cat({cPeerBytes, {0x00}}));
  struct Case_t {
    const char* what;
    std::vector<std::vector<uint8>> setup;  // commands are told apart by the Connection Request
    uint8 link_type;
    uint32 pending_packet_type;
    uint32 packet_type;  // 0xDEADBEEF: none passes
    uint32 page_scan_repetition_mode;
    uint32 role;
  };
  const uint32 cNone = 0xDEADBEEF;
  // In the SCO case 0xFF3F has only 0x0020 of the SCO bits 0x00E0, so they alone change and the
  // connection reads 0xFF3F. In the ACL cases all three SCO bits are set in the pending value, and
  // the new entry keeps 0xFFFF. For eSCO nothing passes.
  const Case_t cases[] = {
      {"Create_Connection, ACL completes", {CreateConnection(cPeerBytes, 0x0018)}, 0x01, 0x00F8, 0xFFFF, 1, cNone},
      {"ACL request accepted, ACL completes", {cACLRequest, cAccept}, 0x01, 0x00E8, 0xFFFF, cNone, 0},
      {"SCO request accepted, SCO completes", {cSCORequest, cAccept}, 0x00, 0xFF3F, 0xFF3F, cNone, cNone},
      {"Create_Connection, eSCO completes", {CreateConnection(cPeerBytes, 0x0018)}, 0x02, 0x00F8, cNone, cNone, cNone},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate memory for each case keeps one setup from reaching the next. It also shows that a
    // null listener is accepted.
    ParameterPrefs_t prefs(nullptr);
    for (const std::vector<uint8>& packet : c.setup) {
      // The Connection Request starts with code 0x04 and length 0x0A, its 10 parameter bytes. The
      // commands start with 05 04 and 09 04, so the first byte already differs.
      if (packet[0] == 0x04 && packet[1] == 0x0A)
        prefs.LearnFromEvent(cUSB, packet.data(), (int32)packet.size());
      else
        prefs.LearnFromCommand(cUSB, packet.data(), (int32)packet.size());
    }
    ParameterPrefsGroup_t* pending = prefs.FindTransport(cUSB)->FindPendingConnection(cPeer, false);
    ASSERT_NE(pending, nullptr);
    uint32 value = cNone;
    pending->FindIntegerParameter("Packet_Type", value);
    EXPECT_EQ(value, c.pending_packet_type) << std::hex;
    const std::vector<uint8> complete = ConnectionComplete(0x00, 0x0033, cPeerBytes, c.link_type);
    prefs.LearnFromEvent(cUSB, complete.data(), (int32)complete.size());
    // The pending group goes even when none of its values pass to the connection, as in the eSCO
    // case.
    EXPECT_EQ(prefs.FindTransport(cUSB)->PendingConnections().CountItems(), 0);
    auto read = [&](const char* name) {
      uint32 v = cNone;
      prefs.GetConnectionIntParameter(cUSB, 0x0033, name, v);
      return v;
    };
    EXPECT_EQ(read("Packet_Type"), c.packet_type) << std::hex;
    EXPECT_EQ(read("Page_Scan_Repetition_Mode"), c.page_scan_repetition_mode);
    EXPECT_EQ(read("Role"), c.role);
  }
}

TEST_F(ParameterPrefsTest, InquiryResultsFileOnlyDiscoveredDevicesAndAnnounceNewOnes) {
  const std::vector<uint8> third = {0x03, 0x03, 0x03, 0x03, 0x03, 0x03};
  Evt(InquiryResult({cPeerBytes, cOtherBytes, third}));
  EXPECT_EQ(Usb().DiscoveredDevices().CountItems(), 3);
  // One notice for each new device, not one for each packet.
  EXPECT_EQ(m_notices.bd_addrs, 3);
  for (const char* device : {cPeer, cOther, "030303030303"}) EXPECT_TRUE(m_prefs.IsDiscoveredDevice(cUSB, device));
  uint32 value = 0;
  EXPECT_TRUE(m_prefs.GetDiscoveredDeviceIntParameter(cUSB, cOther, "Class_of_Device", value));
  // The second response was built with the bytes 05 02 5A, low byte first. Reading 0x5A0204 or
  // 0x5A0206 would mean that a neighbour's value was taken.
  EXPECT_EQ(value, 0x5A0205u);
  EXPECT_TRUE(m_prefs.GetDiscoveredDeviceIntParameter(cUSB, cOther, "Clock_Offset", value));
  EXPECT_EQ(value, 0x0020u);
  EXPECT_TRUE(m_prefs.GetDiscoveredDeviceIntParameter(cUSB, "030303030303", "Page_Scan_Period_Mode", value));
  // This form of inquiry result carries no signal strength, so the query must fail instead of
  // giving a default.
  EXPECT_FALSE(m_prefs.GetDiscoveredDeviceIntParameter(cUSB, cPeer, "RSSI", value));
  EXPECT_EQ(Usb().TransportGroup().CountEntries(), 0) << "inquiry results go only to the discovered devices";
  EXPECT_EQ(Usb().BDAddrGroups().CountItems(), 0);

  Evt(InquiryResult({cOtherBytes}));
  EXPECT_EQ(m_notices.bd_addrs, 3) << "a device found again is not new";
}

TEST_F(ParameterPrefsTest, LinkKeysGoToTheDeviceGroupsOnly) {
  std::vector<uint8> key(16);
  // The bytes run from A0 to AF, all different, so finding "AF" in the stored text shows that the
  // last byte was kept without fixing the format of the text.
  for (int i = 0; i < 16; i++) key[(size_t)i] = (uint8)(0xA0 + i);
  // Write_Stored_Link_Key with two keys.
  Cmd(Command(0x0C11, Cat({{0x02}, cPeerBytes, key, cOtherBytes, key})));
  const char* stored = m_prefs.GetBDAddrStringParameter(cUSB, cPeer, "Link_Key");
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(std::string(stored).find("AF"), std::string::npos) << stored;
  EXPECT_TRUE(m_prefs.HasBDAddrParameter(cUSB, cOther, "Link_Key"));
  // Keys belong to a peer; one filed under the transport would be overwritten by that of the next
  // device.
  EXPECT_EQ(Usb().TransportGroup().CountEntries(), 0);
  // Return Link Keys names one more device.
  const std::vector<uint8> third = {0x03, 0x03, 0x03, 0x03, 0x03, 0x03};
  Evt(Event(0x15, Cat({{0x01}, third, key})));
  EXPECT_TRUE(m_prefs.HasBDAddrParameter(cUSB, "030303030303", "Link_Key"));
  EXPECT_FALSE(m_prefs.HasBDAddrParameter(cUSB, "030303030303", "Num_Keys"));
}

TEST_F(ParameterPrefsTest, CommandCompleteWithAnAddressNamesTheTransportsDevice) {
  Evt(ReadBDAddrComplete(cPeerBytes));
  // This address has no connection behind it, so it is taken as the controller's own and filed
  // under the transport. It also gets an address group, which raises the one notice.
  EXPECT_EQ(Text(m_prefs.GetTransportStringParameter(cUSB, "BD_ADDR")), cPeer);
  ASSERT_NE(Usb().FindBDAddrGroup(cPeer, false), nullptr);
  EXPECT_EQ(m_notices.bd_addrs, 1);
  // The bookkeeping of the event is not remembered.
  for (const char* name : {"Num_HCI_Command_Packets", "Command_Opcode", "event", "Status"})
    EXPECT_FALSE(Usb().TransportGroup().HasParameter(name)) << name;
}

TEST_F(ParameterPrefsTest, ValuesOfAKnownConnectionGoToItsPeer) {
  // The connection must come first: the next event names only handle 7, and the peer is found
  // through it.
  Evt(ConnectionComplete(0x00, 0x0007, cPeerBytes, 0x01));
  // Read_Remote_Version_Information Complete on handle 7.
  Evt(Event(0x0C, {0x00, 0x07, 0x00, 0x08, 0x0F, 0x00, 0x34, 0x12}));
  uint32 value = 0;
  EXPECT_TRUE(m_prefs.GetBDAddrIntParameter(cUSB, cPeer, "Subversion", value) && value == 0x1234) << value;
  // The value is filed in three places: under the peer, the connection and the transport. The
  // bytes 34 12 are read low byte first.
  EXPECT_EQ(ConnectionInt(0x0007, "Subversion"), 0x1234u);
  EXPECT_EQ(TransportInt("Subversion"), 0x1234u);
}

TEST_F(ParameterPrefsTest, BrokenPacketsTeachNothingAndRaiseNoAssertion) {
  testenv::AssertCollector asserts;
  // Most of these announce more than they contain, such as a length of 0x0B with two bytes behind
  // it. In the last one the length matches the data, but the data ends before the address.
  const std::vector<std::vector<uint8>> events = {
      {0x03, 0x0B, 0x00, 0x2A},         // Connection Complete cut short
      {0x02, 0x2B, 0x03, 0x66},         // Inquiry Result cut short
      {0x05},                           // no length
      {0xFE, 0x00},                     // an event code the definitions lack
      Event(0x03, {0x00, 0x2A, 0x00}),  // a length that leaves out the address
  };
  for (const auto& event : events) Evt(event);
  // The length byte promises 13 parameters and one follows, so no pending connection may be filed
  // from the incomplete address.
  Cmd({0x05, 0x04, 0x0D, 0x01});  // Create_Connection cut short
  Cmd({0xFF, 0xFF, 0x00});        // unknown opcode
  // Null with a length of 0 counts as an empty packet and is ignored.
  m_prefs.LearnFromCommand(cUSB, nullptr, 0);
  m_prefs.LearnFromEvent(cUSB, nullptr, 0);
  EXPECT_EQ(Usb().Connections().CountItems(), 0);
  EXPECT_EQ(Usb().PendingConnections().CountItems(), 0);
  EXPECT_EQ(Usb().DiscoveredDevices().CountItems(), 0);
  EXPECT_EQ(Usb().TransportGroup().CountEntries(), 0);
  // Bad input comes from outside the program, so it is passed over quietly and not treated as a
  // programming error.
  EXPECT_EQ(asserts.count(), 0u);
}

}  // namespace
