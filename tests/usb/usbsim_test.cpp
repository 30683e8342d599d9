// The USB transport through a simulated driver device: the simple mapping,
// the start and exclusive-access requests, HCI traffic, the length checks
// of each read and their tolerance, diagnostics in events, SCO bursts and
// links, statistics, and the device going away.
#include "btclientserver/bttransportusbmapper.h"
#include "usbtest.h"

#include <algorithm>

using namespace usbtest;

namespace {

// Tests create the simulated device first and then open a transport on its name. The host's list
// of transports is kept in step by hand: whoever drops a transport must also take it off that
// list.
class USBTransportTest : public DriverTransportTest {
 protected:
  // Returns the transport without checking its status, because several tests expect the open to
  // fail. The host's timeouts are set before the constructor runs, and the host's list gets a
  // plain pointer beside the one given to Keep.
  BTTransportUSB_t* Open(const char* identifier = "usb0") {
    m_host.timeouts = &m_owner.timeouts;
    BTTransportUSB_t* transport = Keep(new BTTransportUSB_t(&m_owner, &m_services, identifier));
    m_host.transports.push_back(transport);
    return transport;
  }
  // The list holds plain pointers and owns nothing, so it is emptied once the base class has
  // finished its own teardown.
  void TearDown() override {
    DriverTransportTest::TearDown();
    m_host.transports.clear();
  }
  // The device must exist before Open, which looks it up by name. It is handed back through the
  // first parameter so that the test can script it.
  BTTransportUSB_t* OpenHCI(SimDevice** device, const std::vector<std::string>& extra = {}) {
    *device = Device("TevrinUSB-0", extra);
    BTTransportUSB_t* transport = Open();
    EXPECT_EQ(0, transport->OpenStatus());
    EXPECT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
    return transport;
  }

  TestHost m_host;
  USBDeviceServices_t m_services{&m_host};
};

// The character is '0' plus the index in ASCII order, so the names run on past the digits: 10
// gives 58, ':'; 17 gives 65, 'A'; 39 gives 87, 'W'. From 40 on the index is refused, as are a
// missing number and trailing letters, while the prefix may be in either case.
TEST(USBSimpleMapping, IndexesZeroToThirtyNineNameOneCharacter) {
  const struct {
    const char* identifier;
    status_t status;
    const char* path;
  } cases[] = {
      {"usb0", eSTAT_ok, "\\\\.\\TevrinUSB-0"},  {"usb9", eSTAT_ok, "\\\\.\\TevrinUSB-9"},
      {"usb10", eSTAT_ok, "\\\\.\\TevrinUSB-:"}, {"usb12", eSTAT_ok, "\\\\.\\TevrinUSB-<"},
      {"usb17", eSTAT_ok, "\\\\.\\TevrinUSB-A"}, {"USB39", eSTAT_ok, "\\\\.\\TevrinUSB-W"},
      {"usb40", eSTAT_invalid_transport, ""},    {"usb45", eSTAT_invalid_transport, ""},
      {"usb7x", eSTAT_invalid_transport, ""},    {"usb123", eSTAT_invalid_transport, ""},
      {"usb", eSTAT_invalid_transport, ""},      {"sdio0", eSTAT_invalid_transport, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(c.status, BTTransportUSB_t::GetSimpleUSBDevicePath(c.identifier, path)) << c.identifier;
    // The path is compared only on success; what a refused identifier leaves in it is not part of
    // the check.
    if (success(c.status)) {
      EXPECT_EQ(c.path, path) << c.identifier;
    }
  }
}

// For most contexts the context alone decides. 0x1035 also looks at the data: it becomes a command
// only with a first byte of 0x4D, more than 5 bytes and the bulk pipe off, and otherwise goes out
// as ACL. A context without a route, such as 0x1002, gives 0.
TEST(USBWriteRouting, TheDataContextPicksTheDriverRequest) {
  const uint8 command[] = {0x4D, 1, 2, 3, 4, 5};
  const uint8 other[] = {0x10, 1, 2, 3, 4, 5};
  const struct {
    uint16 context;
    const uint8* bytes;
    int32 count;
    bool bulk_pipe;
    uint32 request;
  } cases[] = {
      {0x1001, command, 6, false, IOCTL_TevrinUSB_SEND_CMD},
      {0x103A, command, 6, false, IOCTL_TevrinUSB_SEND_CMD},
      {0x1003, command, 6, false, IOCTL_TevrinUSB_SEND_ACL},
      {0x1004, command, 6, false, IOCTL_TevrinUSB_SEND_SCO},
      {0x1005, command, 6, false, IOCTL_TevrinUSB_SEND_DIAG},
      {0x1035, command, 6, false, IOCTL_TevrinUSB_SEND_CMD},  // 0x4D: a command
      {0x1035, command, 6, true, IOCTL_TevrinUSB_SEND_ACL},   // unless the bulk pipe is on
      {0x1035, command, 5, false, IOCTL_TevrinUSB_SEND_ACL},  // exactly 5 bytes
      {0x1035, other, 6, false, IOCTL_TevrinUSB_SEND_ACL},
      {0x1002, command, 6, false, 0},
  };
  for (const auto& c : cases) {
    BTUSBIOHandler_t::SetDownloadUsesBulkPipe(c.bulk_pipe);
    EXPECT_EQ(c.request, BTUSBIOHandler_t::WriteRequestFor(c.context, c.bytes, c.count)) << std::hex << c.context;
  }
  // The switch is static and outlives the test, so it is put back for the tests that follow in
  // this process.
  BTUSBIOHandler_t::SetDownloadUsesBulkPipe(false);
}

TEST_F(USBTransportTest, TheOpenStartsTheDeviceAndAsksExclusiveAccessOnlyWhenSet) {
  SimDevice* device = Device("TevrinUSB-0");
  BTTransportUSB_t* transport = Open();
  ASSERT_EQ(0, transport->OpenStatus());
  EXPECT_TRUE(m_owner.InfoSeen("Transport opened"));
  EXPECT_TRUE(device->WaitForJournal("driver START"));
  EXPECT_EQ(std::string::npos, device->Journal().find("driver SET_EXCLUSIVE"));
  EXPECT_TRUE(transport->DiagnosticsPresent());
  EXPECT_TRUE(transport->SCOPresent());
  EXPECT_FALSE(transport->ACLChannel().IsOpen()) << "no read runs before a protocol is set";
  // The first transport holds the claim on the device's path, so it has to go before the same name
  // can be opened again. The host's list is cleared with it because its pointer is now stale.
  DropTransport(m_transports.back());
  m_host.transports.clear();

  // Set before the open, which is when the transport asks the host about exclusive access.
  m_host.exclusive = true;
  Open();
  ASSERT_TRUE(device->WaitForJournal("driver SET_EXCLUSIVE"));
  const std::string journal = device->Journal();
  // The journal covers both opens, so the second START is looked up from the end. A search from
  // the front would find the first open's START, which comes before any SET_EXCLUSIVE.
  EXPECT_LT(journal.find("driver SET_EXCLUSIVE"), journal.rfind("driver START")) << "exclusive access first";
}

// ERROR_GEN_FAILURE from the start request is let pass and the open succeeds; access denied,
// standing for the other errors, comes back as the open's status.
TEST_F(USBTransportTest, AGeneralFailureOfTheStartStillOpensAnyOtherFailsIt) {
  const struct {
    uint32 error;
    status_t status;
  } cases[] = {{ERROR_GEN_FAILURE, eSTAT_ok}, {ERROR_ACCESS_DENIED, ConvertCertainErrorToStatus(ERROR_ACCESS_DENIED)}};
  for (const auto& c : cases) {
    SimDevice* device = Device("TevrinUSB-0");
    ASSERT_EQ("ok", device->Control("event driver start_error " + std::to_string(c.error)));
    BTTransportUSB_t* transport = Open();
    EXPECT_EQ(c.status, transport->OpenStatus()) << c.error;
    // Dropped in each round, since a transport still holding the path would make the next round's
    // open fail for the wrong reason.
    DropTransport(m_transports.back());
    m_host.transports.clear();
  }
}

TEST_F(USBTransportTest, NoDeviceBehindTheNameAndASecondTransportOnTheSamePathFail) {
  BTTransportUSB_t* absent = Open("usb5");
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND), absent->OpenStatus());
  Device("TevrinUSB-0");
  BTTransportUSB_t* first = Open("usb0");
  ASSERT_EQ(0, first->OpenStatus());
  // The other spelling resolves to the same device path, and the claim is on the path and not on
  // the identifier.
  BTTransportUSB_t* second = Open("USB0");
  EXPECT_EQ(eSTAT_device_not_present, second->OpenStatus());
  EXPECT_TRUE(m_services.PathClaimedBy("\\\\.\\TevrinUSB-0", first));
  // The last transport kept is the refused one. Its destruction must leave the claim alone,
  // because the claim belongs to the first.
  DropTransport(m_transports.back());
  EXPECT_TRUE(m_services.PathClaimedBy("\\\\.\\TevrinUSB-0", first)) << "the refused one released nothing";
}

TEST_F(USBTransportTest, ResetAndTheAddressAnswerThroughTheDriverAndTheSameProtocolDoesNotReopen) {
  SimDevice* device = nullptr;
  BTTransportUSB_t* transport = OpenHCI(&device);
  // A Command Complete event: code 0x0E, 4 parameter bytes, 1 command allowed, opcode 0x0C03 with
  // its low byte first, status 0.
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));
  EXPECT_TRUE(device->WaitForJournal("driver SEND_CMD 03 0c 00"));
  const Bytes address = Command(transport, "Read_BD_ADDR");
  // Two header bytes, the command count, two opcode bytes, the status and six address bytes make
  // 12, which puts the status at index 5.
  ASSERT_EQ(12u, address.size());
  EXPECT_EQ(0, address[5]);
  // Setting the protocol already in force must not reopen the device; a reopen would add another
  // START to this count.
  const size_t starts = device->CountInJournal("driver START");
  EXPECT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(starts, device->CountInJournal("driver START"));
  EXPECT_TRUE(transport->ACLChannel().IsOpen());
  // Going idle closes the channels with reads still pending, and that must not be reported to the
  // owner as a read error.
  ASSERT_EQ(0, transport->SetProtocol(kIdle, nullptr, nullptr));
  EXPECT_FALSE(transport->EventsChannel().IsOpen());
  EXPECT_FALSE(transport->ACLChannel().IsOpen());
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(USBTransportTest, ACLCrossesBetweenTwoControllers) {
  if (!m_have_rig) GTEST_SKIP() << "needs the emulator";
  Device("TevrinUSB-0");
  Device("TevrinUSB-1");
  BTTransportUSB_t* a = Open("usb0");
  BTTransportUSB_t* b = Open("usb1");
  uint16 handle_a = 0, handle_b = 0;
  // The helper's assertions return only from the helper, so the wrapper is needed to stop the test
  // here; otherwise it would send on handles that are still 0.
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, handle_a, handle_b)) << m_rig.Log();
  // An L2CAP frame: length 4, channel 1, then four bytes of payload. Each side has its own handle
  // for the link, so the data leaves on handle_a and is expected on handle_b.
  const Bytes data = B({0x04, 0x00, 0x01, 0x00, 'b', 'u', 'l', 'k'});
  SendACL(a, handle_a, data);
  ASSERT_NO_FATAL_FAILURE(ExpectACLArrives(0, "usb1", handle_b, data));
}

TEST_F(USBTransportTest, AReadWithTrailingBytesIsAFramingErrorUntilErrorsAreTolerated) {
  SimDevice* device = nullptr;
  BTTransportUSB_t* transport = OpenHCI(&device);
  // The event header announces one parameter, so the packet is ff 01 01 and the fourth byte is
  // left over. With errors not tolerated the whole read is refused, including the complete event
  // in front.
  ASSERT_EQ("ok", device->Control("event driver event_bytes ff 01 01 ff"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_usb_framing_error, m_owner.read_errors[0]);
  EXPECT_TRUE(m_owner.events.empty());

  // Reading starts again with the next protocol set.
  ASSERT_EQ(0, transport->SetProtocol(kIdle, nullptr, nullptr));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  std::unique_ptr<BTCommandContainer_t> tolerate(new BTCommandContainer_t(cBCID_local));
  EXPECT_EQ(0, transport->TolerateUSBFramingErrors(tolerate.get()));
  EXPECT_EQ(0, m_owner.CompletionOf(tolerate.get()));
  // With errors tolerated, ff 01 01 is delivered and the remaining ff 02 is kept as the start of
  // another event. That one announces two parameters and waits until the next read brings 02 03.
  ASSERT_EQ("ok", device->Control("event driver event_bytes ff 01 01 ff 02"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.events.empty(); }));
  EXPECT_EQ(B({0xFF, 1, 1}), m_owner.events[0]);
  ASSERT_EQ("ok", device->Control("event driver event_bytes 02 03"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 2; }));
  EXPECT_EQ(B({0xFF, 2, 2, 3}), m_owner.events[1]) << "the extra bytes began the next event";
  // Still the one error from before tolerance was switched on.
  EXPECT_EQ(1u, m_owner.read_errors.size());
}

TEST_F(USBTransportTest, DiagnosticsTravelInVendorEventsWhenTheDeviceHasNoDiagnosticsEndpoint) {
  SimDevice* device = Device("TevrinUSB-0");
  // Set before the open, so that the transport finds the endpoint missing when it looks at the
  // device.
  ASSERT_EQ("ok", device->Control("event driver no_diag_endpoint"));
  BTTransportUSB_t* transport = Open();
  ASSERT_EQ(0, transport->OpenStatus());
  EXPECT_FALSE(transport->DiagnosticsPresent());
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_FALSE(transport->DiagChannel().IsOpen());
  const uint8 command[] = {0xF0, 0x05};
  std::unique_ptr<BTCommandContainer_t> request(new BTCommandContainer_t(cBCID_local));
  transport->WriteDiagPacket(command, sizeof(command), request.get());
  // The diagnostic command is wrapped in a vendor command: opcode 0xFC4C with its low byte first,
  // length 6, four marker bytes, then the two bytes of the command.
  EXPECT_TRUE(PumpUntilJournal(device, "driver SEND_CMD 4c fc 06 ef be ad de f0 05"));
  EXPECT_TRUE(PumpUntilJournal(device, "diag-command tunnelled f0 05"));
  // A completion value of 1 means the request is still pending, so the loop runs until it changes.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request.get()) != 1; }));
  EXPECT_EQ(0, m_owner.CompletionOf(request.get())) << "the request completes with its write";

  // Remembers how many events had arrived, so that the loop at the end looks only at those that
  // came after the diagnostic event.
  const size_t events_before = m_owner.events.size();
  ASSERT_EQ("ok", device->Control("event diag_event 07 21 22"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.diag.empty(); }));
  EXPECT_EQ(B({0x07, 0x21, 0x22}), m_owner.diag[0]);
  // Gives a stray copy of the vendor event time to show up; without the pause the loop below could
  // pass too early.
  m_owner.PumpIdle();
  for (size_t i = events_before; i < m_owner.events.size(); i++) EXPECT_NE(0xFF, m_owner.events[i][0]);
}

TEST_F(USBTransportTest, WithADiagnosticsEndpointTheVendorEventIsAnOrdinaryEvent) {
  SimDevice* device = nullptr;
  BTTransportUSB_t* transport = OpenHCI(&device);
  EXPECT_TRUE(transport->DiagChannel().IsOpen());
  // The leading 04 is the H4 packet type for an event. With a diagnostics endpoint present, the
  // vendor event reaches the owner whole and nothing is unpacked from it.
  ASSERT_EQ("ok", device->Control("send 04 ff 03 4e 07 21"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.HasEvent(B({0xFF, 3, 0x4E, 7, 0x21})); }));
  EXPECT_TRUE(m_owner.diag.empty());
  ASSERT_EQ("ok", device->Control("event diag 07 31"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.diag.empty(); }));
  EXPECT_EQ(B({0x07, 0x31, 0x00}), m_owner.diag[0]);
}

TEST_F(USBTransportTest, SCOLinksBurstsAndCorruptedPackets) {
  SimDevice* device = nullptr;
  BTTransportUSB_t* transport = OpenHCI(&device);
  ASSERT_TRUE(transport->SCOChannel().IsOpen());
  // A size without a matching bandwidth sends the driver no request, yet the link is still
  // registered: the count further down is 2 and this handle is the first.
  transport->AddSCOChannel(0x0031, 300);
  m_owner.PumpIdle();
  EXPECT_EQ(std::string::npos, device->Journal().find("driver ADD_SCO")) << "300 bytes per 3 ms is no bandwidth";
  transport->AddSCOChannel(0x0032, 48);
  // The handle 0x0032 with its low byte first, then the packet size 48 as hex 30.
  EXPECT_TRUE(device->WaitForJournal("driver ADD_SCO 32 00 30"));
  EXPECT_EQ(2u, transport->SCOChannelCount());
  EXPECT_EQ(0x31, transport->FirstSCOChannel());
  // Moves the front link to the back, which changes whose turn it is and not which links exist.
  transport->RotateSCOChannels();
  EXPECT_EQ(0x32, transport->FirstSCOChannel());

  // Three 63-byte packets: two fit in 164 bytes, the third leaves alone.
  Bytes packets;
  // Each packet is 3 header bytes and 60 data bytes. Two make 126; a third would make 189, over
  // the limit of 164, and packets are not split between requests. Three packets therefore leave in
  // two requests.
  for (int i = 0; i < 3; i++) {
    const Bytes one = B({0x32, 0x00, 60});
    packets.insert(packets.end(), one.begin(), one.end());
    packets.insert(packets.end(), 60, (uint8)i);
  }
  transport->WriteSCOPackets(packets.data(), (int32)packets.size());
  ASSERT_TRUE(m_owner.PumpUntil([&] { return device->CountInJournal("rx - sco") == 3; }));
  EXPECT_EQ(2u, device->CountInJournal("driver SEND_SCO"));

  ASSERT_EQ("ok", device->Control("send 03 45 00 02 01 02"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_sco_corrupted_packet, m_owner.read_errors[0]) << "a handle the transport does not know";
  ASSERT_EQ("ok", device->Control("send 03 32 00 02 05 06"));
  // A packet for a known link still arrives after the refused one, so a corrupted SCO packet does
  // not stop the reading.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.sco.empty(); }));
  EXPECT_EQ(B({0x32, 0, 2, 5, 6}), m_owner.sco[0]);
  transport->RemoveSCOChannel(0x32);
  EXPECT_TRUE(device->WaitForJournal("driver REMOVE_SCO 32 00"));
  EXPECT_EQ(1u, transport->SCOChannelCount());
}

// The SCO packets of every SEND_SCO request the driver got, in order, and
// the size of each request.
void SentSCO(const std::string& journal, std::vector<Bytes>& packets, std::vector<size_t>& requests) {
  // Callers pass the whole journal on each call, so the results are rebuilt from the start and not
  // added to.
  packets.clear();
  requests.clear();
  size_t at = 0;
  const std::string mark = "driver SEND_SCO ";
  while ((at = journal.find(mark, at)) != std::string::npos) {
    at += mark.size();
    // On a last line without a line break, end is npos and the substr below takes the rest of the
    // text.
    const size_t end = journal.find('\n', at);
    Bytes burst;
    const std::string text = journal.substr(at, end - at);
    // The journal writes each byte as two hex digits and a space, hence the step of three.
    for (size_t i = 0; i + 1 < text.size(); i += 3)
      burst.push_back((uint8)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    requests.push_back(burst.size());
    // Walks from packet to packet by the length in the third byte. A length that runs past the
    // burst is cut at its end, and fewer than three trailing bytes are ignored.
    for (size_t i = 0; i + 3 <= burst.size(); i += 3 + burst[i + 2])
      packets.emplace_back(burst.begin() + (long)i, burst.begin() + (long)std::min(burst.size(), i + 3 + burst[i + 2]));
  }
}

TEST_F(USBTransportTest, TheSCOWriteTimerSendsBurstsOfSlotsOverTheLinksInTurn) {
  SimDevice* device = nullptr;
  BTTransportUSB_t* transport = OpenHCI(&device);
  transport->AddSCOChannel(0x0031, 48);
  transport->AddSCOChannel(0x0032, 48);
  ASSERT_TRUE(device->WaitForJournal("driver ADD_SCO 32 00"));
  USBSCOWriteTimer_t& timer = transport->SCOWriteTimer();
  EXPECT_FALSE(timer.TimeoutActive()) << "armed only while it has transmitters";

  // A transmitter on link 0x31 that writes 24-byte packets while it runs.
  int written = 0;
  // The callback captures these locals by reference, so the transmitter must be out of the timer
  // before the test returns; clearing this flag makes it leave.
  bool running = true;
  USBSCOTransmitter_t transmitter;
  // The address serves only as a key: RemoveTransmitter below finds the entry by it.
  transmitter.test = &written;
  transmitter.handle = 0x0031;
  transmitter.tx_bandwidth = 8000;
  // Called by the timer when the transmitter's slot comes up. True means a packet was written;
  // false means it has left. It takes itself off the timer from inside the callback, so the timer
  // has to cope with its list changing while it works through it.
  transmitter.next_packet = [&](uint64 lateness) {
    if (!running) {
      timer.RemoveTransmitter(&written);
      return false;
    }
    Bytes packet = B({0x31, 0x00, 24});
    packet.insert(packet.end(), 24, (uint8)(0x40 + written % 16));
    transport->WriteSCOPacket(packet.data(), (int32)packet.size());
    written++;
    return true;
  };
  // The first transmitter arms the timer.
  timer.AddTransmitter(transmitter);
  ASSERT_TRUE(timer.TimeoutActive());
  std::vector<Bytes> packets;
  std::vector<size_t> requests;
  // The journal grows while the loop pumps, so it is read and split again on each pass until 20
  // packets are there.
  ASSERT_TRUE(m_owner.PumpUntil([&] {
    SentSCO(device->Journal(), packets, requests);
    return packets.size() >= 20;
  }));
  // The first burst has 15 slots, the next one 5; the slots go round the two
  // links, and the link without a transmitter gets silence of its share
  // (8000 bytes/s x 3 ms x 2 links).
  for (size_t i = 0; i < 20; i++) {
    const uint8 handle = i % 2 == 0 ? 0x31 : 0x32;
    ASSERT_EQ(handle, packets[i][0]) << "slot " << i;
    if (handle == 0x32) {
      // The silence for the idle link is 8000 x 0.003 x 2 = 48 zero bytes after the 3-byte header.
      EXPECT_EQ(Bytes(48, 0), Bytes(packets[i].begin() + 3, packets[i].end())) << "slot " << i;
    } else {
      // The transmitter's own packet goes out unchanged: 3 header bytes and 24 of data.
      EXPECT_EQ(27u, packets[i].size());
    }
  }
  EXPECT_EQ(10, std::count_if(packets.begin(), packets.begin() + 20, [](const Bytes& p) { return p[0] == 0x31; }));
  // A 27-byte and a 51-byte packet make 78 per pair, so two pairs (156 bytes) fit in one request
  // and a further 27-byte packet would make 183.
  for (size_t size : requests) EXPECT_LE(size, 164u) << "a driver request carries at most 164 bytes";

  // A tick far behind its deadline moves the time base on.
  timer.Cancel();
  // The timer was cancelled first, so no real tick can move the deadline between this read and the
  // call below.
  const uint64 deadline = timer.Deadline();
  // Times are in microseconds. The first 33750 past the deadline are not counted as late, so the
  // message reports only the other 40000, as 40.000 ms.
  timer.TimeoutExpired(deadline + 33750 + 40000);
  EXPECT_TRUE(m_owner.InfoSeen("USB SCO Connection Timebase was reset (40.000 ms late)"));
  // The new deadline lies 25000 after the old one and is not taken from the late time passed in.
  EXPECT_EQ(deadline + 15000 + 10000, timer.Deadline());
  // The tick armed the timer again although it had been cancelled, because a transmitter is still
  // registered.
  ASSERT_TRUE(timer.TimeoutActive());

  // The test ends: it leaves in its slot and the timer stops.
  running = false;
  // The timer stops only after the callback has run once more and removed itself, so the test has
  // to pump until then.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !timer.TimeoutActive(); }));
  EXPECT_EQ(0, timer.CountTransmitters());
}

TEST_F(USBTransportTest, StatisticsAreTheDriversRecord) {
  SimDevice* device = Device("TevrinUSB-0");
  BTTransportUSB_t* transport = Open();
  uint8 record[cUSBDriverStatsSize] = {};
  // An open device is not enough: the record can be read only once a protocol is set.
  EXPECT_EQ(eSTAT_wrong_protocol, transport->ReadDeviceState(record));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  Command(transport, "Reset");
  ASSERT_EQ(0, transport->ReadDeviceState(record));
  // The record is raw bytes, and just one byte of each counter is looked at, which is enough for
  // the few requests made here.
  EXPECT_GE(record[72], 1) << "Number of command IRPs submitted";
  EXPECT_GE(record[44], 1) << "Event buffers filled";
  // Clears the driver's counters, so the command count that was at least 1 reads 0 afterwards.
  transport->ResetDevice();
  ASSERT_EQ(0, transport->ReadDeviceState(record));
  EXPECT_EQ(0, record[72]);
  // When the driver returns a record of another size, the read fails with a length mismatch and
  // does not pass on a partial record as valid.
  ASSERT_EQ("ok", device->Control("event driver stats_size 56"));
  EXPECT_EQ(eSTAT_data_length_mismatch, transport->ReadDeviceState(record));
}

TEST_F(USBTransportTest, UnpluggingEndsReadingWithTheDevicesStatus) {
  SimDevice* device = nullptr;
  BTTransportUSB_t* transport = OpenHCI(&device);
  Command(transport, "Reset");
  // The device goes away while reads are pending. The owner gets the converted system error and
  // not a framing or protocol error.
  ASSERT_EQ("ok", device->Control("fault close"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_DEVICE_NOT_CONNECTED), m_owner.read_errors[0]);
  // Closing ends within one driver wait, every reader included.
  ASSERT_EQ(0, transport->SetProtocol(kIdle, nullptr, nullptr));
  // Setting idle still succeeds after the device is gone, so a transport can be closed normally
  // after an unplug.
  EXPECT_FALSE(transport->EventsChannel().IsOpen());
}

}  // namespace
