// The packet-log pipeline of the local client: what is stored and listed,
// the listeners and their notes, the live list's limit and exchange, the
// notifications to the windows, and the log file's open and close.
#include "servertestsupport.h"

#include "btclientserver/btblockfilter.h"
#include "win32support/messagecodes.h"

using namespace servertest;

namespace {

// Logs packets on the server's event thread and checks the outcome from the test's thread, through
// the live list and through the messages that reach m_windows. Log puts packets in, Listed takes
// them out and hands the spent list back, and CountCode counts one kind of message. Listed and
// CountCode consume what they read, so a later call sees only what came since. The log file tests
// use the same two steps: run the call on the server thread, then look at its status and messages.
class PipelineTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    m_windows.Codes();  // start-up messages are not the test's
  }
  // Logs one packet whose first byte tells it apart.
  void Log(uint8 mark, int32 count = 4, uint16 context = cBDC_hci_event) {
    std::vector<uint8> bytes(count, 0);
    // An empty vector has no first byte to mark; Listed shows a packet without bytes as -1.
    if (count > 0) bytes[0] = mark;
    RunOnServer([&] {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      // The qualified name runs the local client's own LogPacket, whatever BTServer_t may do in a
      // version of its own.
      m_server->BTLocalClient_t::LogPacket("com1@115200", bytes.data(), count, context, nullptr, now);
    });
  }
  // The live list's packets by their first byte (handed back afterwards).
  std::vector<int> Listed() {
    std::vector<int> marks;
    // Null hands nothing back. A null result is taken to mean that no packets have collected.
    LinkedList_t<BTTransportPacket_t>* list = m_server->ExchangePacketList(nullptr);
    if (list == nullptr) return marks;
    for (BTTransportPacket_t* p = list->Head(); p != nullptr; p = p->Next())
      marks.push_back(p->Size() > 0 ? p->Data()[0] : -1);
    // Filled in step with the marks, with an empty string for a packet without notes. The early
    // return above leaves the notes of the previous call in place.
    m_last_notes.clear();
    for (BTTransportPacket_t* p = list->Head(); p != nullptr; p = p->Next())
      m_last_notes.push_back(p->CountNotes() ? p->NoteAt(0) : "");
    // The consumed list goes back on the next exchange; the list itself is
    // ours.
    LinkedList_t<BTTransportPacket_t>* live = m_server->ExchangePacketList(list);
    // Holds because nothing is logged between the two exchanges.
    EXPECT_EQ(nullptr, live);
    return marks;
  }
  // Empties the whole message queue, so messages with other codes are dropped too and the next
  // count starts from zero.
  int CountCode(uint32 code) {
    int count = 0;
    for (uint32 c : m_windows.Codes()) count += c == code;
    return count;
  }
  std::vector<std::string> m_last_notes;
};

class NoteSubscriber : public BTPacketSubscriber_t {
 public:
  explicit NoteSubscriber(const char* text) : m_text(text) {}
  void PacketReceived(uint32, uint32, const char*, uint16, const uint8* bytes, int32 count,
                      std::string& notes) override {
    // Appends instead of assigning, so the texts of several subscribers run together in one note.
    if (count > 0 && bytes[0] == 0x55) notes += m_text;
  }
  std::string m_text;
};

}  // namespace

// Both subscribers answer to 0x55, so its first note is "AB", while 0x66 gets none. With the first
// one removed, the same packet gives "B".
TEST_F(PipelineTest, ListenersSupplyTheFirstNoteInRegistrationOrder) {
  const int32 first = m_server->AddPacketSubscriber(new NoteSubscriber("A"));
  const int32 second = m_server->AddPacketSubscriber(new NoteSubscriber("B"));
  EXPECT_EQ(first + 1, second);
  Log(0x55);
  Log(0x66);
  EXPECT_EQ((std::vector<int>{0x55, 0x66}), Listed());
  EXPECT_EQ((std::vector<std::string>{"AB", ""}), m_last_notes);
  m_server->RemovePacketSubscriber(first);
  Log(0x55);
  Listed();
  EXPECT_EQ((std::vector<std::string>{"B"}), m_last_notes);
}

TEST_F(PipelineTest, SixteenListenersAtMost) {
  std::vector<int32> ids;
  for (int i = 0; i < BTLocalClient_t::cMaxSubscribers; i++) ids.push_back(m_server->AddPacketSubscriber(new NoteSubscriber("x")));
  // Can live on the stack, since a refused subscriber is not registered.
  NoteSubscriber extra("y");
  EXPECT_EQ(-1, m_server->AddPacketSubscriber(&extra));
  // The refused one did not use up an id.
  m_server->RemovePacketSubscriber(ids[3]);
  NoteSubscriber* next = new NoteSubscriber("z");
  // Removing ids[3] frees a place but not its number: the new subscriber gets the one after the
  // last id given.
  EXPECT_EQ(ids.back() + 1, m_server->AddPacketSubscriber(next));
  m_server->RemovePacketSubscriber(12345);  // not registered: nothing
}

TEST_F(PipelineTest, LiveListKeepsTheNewestUpToItsLimit) {
  // A full list drops its oldest packet: with limit 4 and 5 logged, packets 2 to 5 stay and the
  // first is 2. Limit 0 means no limit, so all 6 stay.
  struct Case {
    uint32 limit;
    int logged;
    size_t kept;
    int first_kept;
  } cases[] = {{4, 5, 4, 2}, {0, 6, 6, 1}, {4000, 4001, 4000, 2}};
  for (const Case& c : cases) {
    // False means that no live window is open; the limit applies all the same.
    m_server->SetLiveLogWindow(false, c.limit);
    RunOnServer([&] {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      for (int i = 1; i <= c.logged; i++) {
        // The packet's number, low byte first. Listed sees only that low byte, which is why the
        // check below masks first_kept.
        uint8 bytes[2] = {(uint8)(i & 0xFF), (uint8)(i >> 8)};
        m_server->BTLocalClient_t::LogPacket("t", bytes, 2, cBDC_hci_event, nullptr, now);
      }
    });
    std::vector<int> marks = Listed();
    ASSERT_EQ(c.kept, marks.size()) << c.limit;
    EXPECT_EQ(c.first_kept & 0xFF, marks.front()) << c.limit;
  }
}

TEST_F(PipelineTest, BlockedPacketsAreNeitherStoredNorAnnounced) {
  m_server->SetLiveLogWindow(true, 4000);
  ASSERT_EQ(0, m_server->AddLogBlockFilter("0E 04"));
  // Text that is not a pattern is accepted with status 0 as well, and the passing packet still
  // gets through.
  ASSERT_EQ(0, m_server->AddLogBlockFilter("not a pattern at all"));
  RunOnServer([&] {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    const uint8 blocked[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    const uint8 passing[] = {0x0F, 0x04, 0x00, 0x01, 0x03, 0x0C};
    m_server->BTLocalClient_t::LogPacket("t", blocked, sizeof blocked, cBDC_hci_event, nullptr, now);
    m_server->BTLocalClient_t::LogPacket("t", passing, sizeof passing, cBDC_hci_event, nullptr, now);
  });
  EXPECT_EQ((std::vector<int>{0x0F}), Listed());
  EXPECT_EQ(1, CountCode(eWMSG_packets_available));
}

// The message marks the step from empty to non-empty: packet 2 causes one, packet 3 does not, and
// packet 4 does again because Listed emptied the list.
TEST_F(PipelineTest, WindowIsToldOnceWhenTheListBecomesNonEmpty) {
  // Without a live window packets collect silently.
  Log(1);
  EXPECT_EQ(0, CountCode(eWMSG_packets_available));
  // Takes packet 1 out. Left in the list, it would keep packet 2 from being the one that makes the
  // list non-empty.
  Listed();
  m_server->SetLiveLogWindow(true, 4000);
  Log(2);
  Log(3);
  EXPECT_EQ(1, CountCode(eWMSG_packets_available));
  Listed();
  Log(4);
  EXPECT_EQ(1, CountCode(eWMSG_packets_available));
}

TEST_F(PipelineTest, DelayedNotificationComesOnceForABurst) {
  m_server->SetLiveLogWindow(true, 4000);
  m_server->SetPacketNotifyDelay(100);
  RunOnServer([&] {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    for (int i = 0; i < 10; i++) {
      uint8 byte = (uint8)i;
      m_server->BTLocalClient_t::LogPacket("t", &byte, 1, cBDC_hci_event, nullptr, now);
    }
  });
  ASSERT_TRUE(m_windows.WaitFor(eWMSG_packets_available));
  EXPECT_EQ(10u, Listed().size());
  // WaitFor already took the one notification off the queue, so zero here means that no second one
  // had followed.
  EXPECT_EQ(0, CountCode(eWMSG_packets_available));
}

TEST_F(PipelineTest, RunningCountsAreLoggedBigEndianAfterTheOpcode) {
  const uint64 counts[2] = {0x0102030405060708ull, 5};
  RunOnServer([&] {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    m_server->LogRunningCounts("t", 0xB9, counts, 2, now);
  });
  LinkedList_t<BTTransportPacket_t>* list = m_server->ExchangePacketList(nullptr);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(1, list->CountItems());
  BTTransportPacket_t* packet = list->Head();
  EXPECT_EQ(cBDC_diag_running_counts, packet->DataContext());
  // One opcode byte and two counts of 8 bytes make 17. The highest byte comes first, so 5 becomes
  // seven zeros and a 5.
  const std::vector<uint8> expected = {0xB9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(expected, std::vector<uint8>(packet->Data(), packet->Data() + packet->Size()));
  m_server->ExchangePacketList(list);
}

TEST_F(PipelineTest, InfoLinesCarryTheirTextAndNul) {
  RunOnServer([&] {
    m_server->BTLocalClient_t::LogInfo("none", "hello");
    m_server->LogUserError("com1@115200", "Open transport failed: ", eSTAT_device_not_present);
  });
  LinkedList_t<BTTransportPacket_t>* list = m_server->ExchangePacketList(nullptr);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(2, list->CountItems());
  BTTransportPacket_t* info = list->Head();
  EXPECT_EQ(cBDC_info_log, info->DataContext());
  EXPECT_STREQ("none", info->TransportName());
  // Five letters and the closing NUL, so Data can be read as a C string.
  EXPECT_EQ(6, info->Size());
  EXPECT_STREQ("hello", (const char*)info->Data());
  // LogUserError adds the status's text and its hexadecimal code to the given prefix.
  EXPECT_STREQ("Open transport failed: Device not present (E0010051)", (const char*)info->Next()->Data());
  m_server->ExchangePacketList(list);
}

TEST_F(PipelineTest, LogFileOpenReplaceAndClose) {
  // A value that none of the checks accept, so a pass must come from the call's own result.
  status_t status = 1;
  // Nothing open: closing still tells the windows, and succeeds.
  RunOnServer([&] { status = m_server->CloseLogFile(); });
  EXPECT_EQ(0, status);
  EXPECT_EQ(1, CountCode(eWMSG_log_file_closed));
  // A folder that does not exist: the open fails and no file is open.
  const std::string missing = testenv::Dir() + "/no/such/folder/log.txt";
  RunOnServer([&] { status = m_server->OpenLogFileInServerThread(missing.c_str()); });
  EXPECT_LT(status, 0);
  EXPECT_FALSE(m_server->IsLogFileOpen());
  // The failed open is also reported to the windows, with the status the call returned and the
  // operation that failed.
  std::unique_ptr<AsynchMessage_t> error = m_windows.WaitFor(eWMSG_log_file_error);
  ASSERT_TRUE(error);
  EXPECT_EQ(status, error->GetINT32('stat', 0));
  EXPECT_EQ((uint32)'open', error->GetUINT32('oper', 0));

  // A filter added before a file opens no longer applies to it.
  m_server->AddLogBlockFilter("0E");
  const std::string first = testenv::Dir() + "/first.txt";
  RunOnServer([&] { status = m_server->OpenLogFileInServerThread(first.c_str()); });
  ASSERT_EQ(0, status);
  EXPECT_TRUE(m_server->IsLogFileOpen());
  EXPECT_EQ(1, CountCode(eWMSG_log_file_opened));
  // Opening a file empties the filter, so the 0x0E packet logged next is written instead of
  // blocked.
  EXPECT_EQ(0, m_server->BlockFilter()->CountPatterns());
  Log(0x0E);
  const std::string second = testenv::Dir() + "/second.txt";
  // Opens over a file that is still open, which closes the first one and lets its contents be
  // checked.
  RunOnServer([&] { status = m_server->OpenLogFileInServerThread(second.c_str()); });
  ASSERT_EQ(0, status);
  // The first file was closed with its record written.
  EXPECT_NE(std::string::npos, testenv::ReadFile(first).find("com1@115200"));
  RunOnServer([&] { status = m_server->CloseLogFile(); });
  EXPECT_EQ(0, status);
  EXPECT_FALSE(m_server->IsLogFileOpen());
  // Counts from the check after the first open, so replacing that file sent no closed message of
  // its own.
  EXPECT_EQ(1, CountCode(eWMSG_log_file_closed));
}

TEST_F(PipelineTest, WindowRequestsForTheLogFile) {
  // Built as requests without a transport: 'oplf' with the path, 'cllf' with
  // no item at all.
  BTServer_t unstarted;
  // The server is never started, so its requests stay queued and the test can take them off
  // itself.
  unstarted.OpenLogFile("/some/path.txt");
  // A null path asks for the log file to be closed and becomes the 'cllf' request.
  unstarted.OpenLogFile(nullptr);
  struct Case {
    uint32 code;
    bool has_text;
  } cases[] = {{'oplf', true}, {'cllf', false}};
  for (const Case& c : cases) {
    std::unique_ptr<AsynchMessage_t> message(unstarted.DequeueMessage());
    ASSERT_TRUE(message);
    EXPECT_EQ((uint32)eWMSG_request, message->MessageCode());
    int32 size = 0;
    const uint8* bytes = message->GetBYTEARRAY('cmdD', size, 0);
    BTCommandContainer_t request;
    ASSERT_TRUE(request.Set(bytes, size));
    EXPECT_EQ(c.code, request.Command());
    EXPECT_FALSE(request.HasTransport());
    EXPECT_EQ(c.has_text, request.HasText());
    if (c.has_text) {
      EXPECT_STREQ("/some/path.txt", request.Text());
    }
  }
}

TEST_F(PipelineTest, DeviceStateOfATransportThatIsNotOpen) {
  // A transport that is not open still gets an answer: a message with its name and an error
  // status, but no 'data' item.
  m_server->BTLocalClient_t::RequestUSBDeviceState("usb0");
  std::unique_ptr<AsynchMessage_t> state = m_windows.WaitFor(eWMSG_usb_device_state);
  ASSERT_TRUE(state);
  EXPECT_STREQ("usb0", state->GetSTRING('tran', 0));
  EXPECT_EQ(eSTAT_invalid_transport, state->GetINT32('stat', 0));
  EXPECT_EQ(0, state->CountBYTEARRAY('data'));
}
