// Logged packets, write requests, their pools, and the tie between a request
// and the writes it caused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "assertcollector.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btprotocol/bttransportpacket.h"
#include "btprotocol/btwriterequest.h"

namespace {

// Each limit is tested on both sides. The classes end at 20, 40, 90, 180 and 360 bytes; anything
// larger falls into class 5, and a negative size into class 0.
TEST(PoolSizeClass, BoundariesOfTheSixClasses) {
  struct Case {
    int32 size;
    int32 size_class;
  } cases[] = {{0, 0}, {20, 0}, {21, 1}, {40, 1}, {41, 2}, {90, 2}, {91, 3},
               {180, 3}, {181, 4}, {360, 4}, {361, 5}, {100000, 5}, {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.size_class, TransportPoolSizeClass(c.size)) << c.size;
}

// The capacity is rounded up to an even number, so an odd size always leaves one spare byte.
// AppendByte uses spare capacity only and returns false when there is none; it does not grow the
// buffer.
TEST(WriteRequest, InitRoundsTheCapacityUpToEvenAndKeepsALargerBuffer) {
  TransportWriteRequest_t request;
  request.Init(5, cBDC_hci_command | cBDC_tx, nullptr);
  EXPECT_EQ(5, request.Size());
  EXPECT_EQ(6, request.Capacity());
  EXPECT_TRUE(request.AppendByte(0));  // the spare byte takes an H4 pad
  EXPECT_FALSE(request.AppendByte(0));
  EXPECT_EQ(6, request.Size());
  uint8* data = request.Data();
  request.Init(3, cBDC_acl_data, nullptr);
  EXPECT_EQ(data, request.Data()) << "a buffer that holds the size is kept";
  EXPECT_EQ(6, request.Capacity());
  request.Init(7, cBDC_acl_data, nullptr);
  EXPECT_EQ(8, request.Capacity());
  EXPECT_EQ(cBDC_acl_data, request.Kind());
}

// Requests are reused through Init, so a flag or client left from the previous use would report a
// completion to the wrong client.
TEST(WriteRequest, InitClearsTheCompletionFlagAndClient) {
  TransportWriteRequest_t request;
  request.Init(4, cBDC_acl_data | cBDC_tx, nullptr);
  request.SetReportCompletion(true);
  request.SetClientID(1234);
  request.Init(4, cBDC_acl_data | cBDC_tx, nullptr);
  EXPECT_FALSE(request.ReportCompletion());
  EXPECT_EQ(0u, request.ClientID());
}

// The first old_head bytes are replaced by new_head bytes, and the last old_tail bytes by new_tail
// bytes. The new counts may not exceed 8, the size of the arrays the test takes them from.
struct ReplaceCase {
  const char* name;
  int32 old_head, new_head, old_tail, new_tail;
  int32 initial_capacity_size;  // size the buffer was made for first
};

class ReplaceHeadAndTail : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceHeadAndTail, KeepsTheMiddleAndReplacesTheEnds) {
  const ReplaceCase& c = GetParam();
  TransportWriteRequest_t request;
  request.Init(c.initial_capacity_size, 0x1011, nullptr);
  // The second Init keeps the larger buffer of the first, which decides whether the replacement
  // fits in place or needs a new buffer.
  request.Init(10, 0x1011, nullptr);
  // Each byte holds its own offset, so a byte of the middle that was moved wrongly or overwritten
  // shows up by its value.
  for (int i = 0; i < 10; i++) request.Data()[i] = (uint8)i;
  uint8 head[8], tail[8];
  for (int i = 0; i < 8; i++) {
    head[i] = (uint8)(0xA0 + i);
    tail[i] = (uint8)(0xB0 + i);
  }
  request.ReplaceHeadAndTail(c.old_head, head, c.new_head, c.old_tail, tail, c.new_tail);
  const int32 middle = 10 - c.old_head - c.old_tail;
  ASSERT_EQ(c.new_head + middle + c.new_tail, request.Size());
  for (int i = 0; i < c.new_head; i++) EXPECT_EQ(head[i], request.Data()[i]);
  for (int i = 0; i < middle; i++) EXPECT_EQ(c.old_head + i, request.Data()[c.new_head + i]) << i;
  for (int i = 0; i < c.new_tail; i++) EXPECT_EQ(tail[i], request.Data()[c.new_head + middle + i]);
}

// Growing the head from 1 to 4 and adding a tail of 2 gives 4 + 9 + 2 = 15 bytes. That exceeds a
// capacity of 10 but fits in 40, where the middle moves up over itself and must be copied with
// care for the overlap. In shrink_head it moves down instead.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceHeadAndTail,
                         ::testing::Values(ReplaceCase{"grow_new_buffer", 1, 4, 0, 2, 10},
                                           ReplaceCase{"grow_in_place", 1, 4, 0, 2, 40},
                                           ReplaceCase{"shrink_head", 3, 1, 2, 2, 10},
                                           ReplaceCase{"same_head", 2, 2, 1, 3, 20},
                                           ReplaceCase{"remove_both", 2, 0, 2, 0, 10}),
                         [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

// Allocate chooses the class from the size asked for, Release from the capacity the buffer has by
// then. A request taken from class 0 and grown to 22 bytes therefore goes back to class 1.
TEST(WriteRequestPool, TakesByRequestedSizeAndFilesByCapacity) {
  WriteRequestPool_t pool;
  TransportWriteRequest_t* request = pool.Allocate(20);
  request->Init(20, cBDC_acl_data, nullptr);
  pool.Release(request);
  EXPECT_EQ(1, pool.CountFree(0));
  TransportWriteRequest_t* again = pool.Allocate(20);
  EXPECT_EQ(request, again);
  again->Init(21, cBDC_acl_data, nullptr);  // grows to 22
  pool.Release(again);
  EXPECT_EQ(0, pool.CountFree(0));
  EXPECT_EQ(1, pool.CountFree(1));
}

TEST(WriteRequestPool, LastReleasedIsFirstTaken) {
  WriteRequestPool_t pool;
  TransportWriteRequest_t* a = pool.Allocate(10);
  TransportWriteRequest_t* b = pool.Allocate(10);
  a->Init(10, 0, nullptr);
  b->Init(10, 0, nullptr);
  pool.Release(a);
  pool.Release(b);
  EXPECT_EQ(b, pool.Allocate(10));
  EXPECT_EQ(a, pool.Allocate(10));
  // Both requests were taken out of the pool again, so the test has to delete them itself.
  delete a;
  delete b;
}

// Init with a command ties the two together in both directions: the write points to the command,
// and the command lists the write. Dissociating one write clears both sides and leaves the other
// write alone.
TEST(CommandWriteAssociation, ARequestKnowsItsOutstandingWritesUntilEachIsDone) {
  BTCommandContainer_t command;
  TransportWriteRequest_t first, second;
  first.Init(4, cBDC_hci_command | cBDC_tx, &command);
  second.Init(4, cBDC_hci_command | cBDC_tx, &command);
  EXPECT_EQ(&command, first.AssociatedCommand());
  EXPECT_EQ(2, command.CountWriteRequests());
  command.DissociateWriteRequest(&first);
  EXPECT_EQ(nullptr, first.AssociatedCommand());
  EXPECT_EQ(1, command.CountWriteRequests());
  EXPECT_TRUE(command.HasWriteRequest(&second));
}

// The inner block ends the command's life while the write lives on. The write's pointer must be
// cleared then, or it would dangle.
TEST(CommandWriteAssociation, DestroyingTheRequestDissociatesItsWrites) {
  TransportWriteRequest_t write;
  {
    BTCommandContainer_t command;
    write.Init(4, cBDC_hci_command | cBDC_tx, &command);
  }
  EXPECT_EQ(nullptr, write.AssociatedCommand()) << "a write finishing later must find no request";
}

TEST(CommandWriteAssociation, DestroyingTheWriteOrReleasingItDetachesItFromItsRequest) {
  BTCommandContainer_t command;
  WriteRequestPool_t pool;
  TransportWriteRequest_t* pooled = pool.Allocate(4);
  pooled->Init(4, cBDC_hci_command | cBDC_tx, &command);
  {
    TransportWriteRequest_t write;
    write.Init(4, cBDC_hci_command | cBDC_tx, &command);
    EXPECT_EQ(2, command.CountWriteRequests());
  }
  EXPECT_EQ(1, command.CountWriteRequests());
  // Release detaches the write but does not destroy it, so its pointer can still be looked at
  // below while the pool exists.
  pool.Release(pooled);
  EXPECT_EQ(0, command.CountWriteRequests());
  EXPECT_EQ(nullptr, pooled->AssociatedCommand());
}

// A write points to one command only, so a copy cannot share the writes of the original. The
// completed mark is not copied either, but the client ID is.
TEST(CommandWriteAssociation, ACopyStartsWithoutWritesAndNotCompleted) {
  BTCommandContainer_t command(1000);
  TransportWriteRequest_t write;
  write.Init(4, cBDC_hci_command | cBDC_tx, &command);
  EXPECT_TRUE(command.MarkCompleted());
  BTCommandContainer_t copy(command);
  EXPECT_EQ(0, copy.CountWriteRequests());
  EXPECT_FALSE(copy.Completed());
  EXPECT_EQ(1000u, copy.ClientID());
}

// MarkCompleted returns true for the first call only, which lets a caller report a completion
// exactly once.
TEST(CommandWriteAssociation, ARequestCompletesOnce) {
  BTCommandContainer_t command;
  EXPECT_TRUE(command.MarkCompleted());
  EXPECT_FALSE(command.MarkCompleted());
  EXPECT_TRUE(command.Completed());
}

// The collector takes the assertion messages so that the test can go on and check the state
// afterwards. A write that already has a command is not taken over by another, and a command
// cannot dissociate a write that is not in its list.
TEST(CommandWriteAssociation, MisuseIsReportedAndChangesNothing) {
  testenv::AssertCollector asserts;
  BTCommandContainer_t one, other;
  TransportWriteRequest_t write;
  write.Init(4, 0, &one);
  other.AssociateWriteRequest(&write);
  EXPECT_TRUE(asserts.contains("m_associated_command == NULL"));
  EXPECT_EQ(&one, write.AssociatedCommand());
  EXPECT_EQ(0, other.CountWriteRequests());
  other.DissociateWriteRequest(&write);
  EXPECT_TRUE(asserts.contains("Invalid item pointer passed to List_t<T>::RemoveItem"));
  EXPECT_EQ(&one, write.AssociatedCommand());
}

// ---- logged packets ----------------------------------------------------------------

TimeStamp_t Stamp(uint8 second) {
  TimeStamp_t stamp = {};
  stamp.year = 2026;
  stamp.month = 3;
  stamp.day = 7;
  stamp.second = second;
  stamp.microseconds = 17;
  return stamp;
}

TEST(TransportPacket, SetCopiesEverythingAndKeepsBuffersThatFit) {
  BTTransportPacket_t packet;
  const uint8 data[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  packet.Set("com7@115200", Stamp(5), data, 6, cBDC_hci_event, nullptr, "first");
  EXPECT_STREQ("com7@115200", packet.TransportName());
  ASSERT_EQ(6, packet.Size());
  EXPECT_EQ(0, memcmp(data, packet.Data(), 6));
  EXPECT_EQ(cBDC_hci_event, packet.DataContext());
  EXPECT_EQ(5, packet.TimeStamp().second);
  // The pointers are kept to show that shorter data and a shorter name reuse the existing buffers.
  // The size drops to 3 while the capacity stays 6, and a null note leaves the packet without
  // notes.
  const uint8* buffer = packet.Data();
  const char* name = packet.TransportName();
  packet.Set("usb0", Stamp(6), data, 3, cBDC_hci_event, nullptr, nullptr);
  EXPECT_EQ(buffer, packet.Data());
  EXPECT_EQ(name, packet.TransportName());
  EXPECT_EQ(6, packet.Capacity());
  EXPECT_EQ(0, packet.CountNotes());
  packet.Set("a-much-longer-transport-name", Stamp(6), data, 6, cBDC_hci_event, nullptr, nullptr);
  EXPECT_STREQ("a-much-longer-transport-name", packet.TransportName());
}

TEST(TransportPacket, KeepsSixtyFourNotesInOrderAndDropsMore) {
  BTTransportPacket_t packet;
  packet.Set("usb0", Stamp(1), nullptr, 0, cBDC_info_log, nullptr, "note 0");
  // Together with the note given to Set, this offers 65 notes, "note 0" to "note 64"; the last one
  // is dropped. A later Set discards the old notes and starts over.
  for (int i = 1; i < 65; i++) packet.AddNote(("note " + std::to_string(i)).c_str());
  packet.AddNote(nullptr);
  ASSERT_EQ(64, packet.CountNotes());
  for (int i = 0; i < 64; i++) EXPECT_EQ("note " + std::to_string(i), packet.NoteAt(i));
  packet.Set("usb0", Stamp(1), nullptr, 0, cBDC_info_log, nullptr, "fresh");
  ASSERT_EQ(1, packet.CountNotes());
  EXPECT_STREQ("fresh", packet.NoteAt(0));
}

// The first Set makes a buffer of 100 bytes and the second keeps it with a smaller size. At size
// 80 exactly 20 bytes are spare and the buffer stays; at 79 there are 21 and it shrinks to fit. An
// empty packet ends with capacity 0.
TEST(TransportPacket, CompactShrinksOnlyWhenMoreThanTwentyBytesAreSpare) {
  uint8 data[100] = {};
  for (int i = 0; i < 100; i++) data[i] = (uint8)i;
  struct Case {
    int32 size;
    int32 capacity_after;
  } cases[] = {{80, 100}, {79, 79}, {100, 100}, {0, 0}};
  for (const Case& c : cases) {
    BTTransportPacket_t packet;
    packet.Set("usb0", Stamp(1), data, 100, cBDC_acl_data, nullptr, nullptr);
    packet.Set("usb0", Stamp(1), data, c.size, cBDC_acl_data, nullptr, nullptr);
    packet.Compact();
    EXPECT_EQ(c.capacity_after, packet.Capacity()) << c.size;
    EXPECT_EQ(c.size, packet.Size());
    if (c.size > 0) {
      EXPECT_EQ(0, memcmp(data, packet.Data(), (size_t)c.size));
    }
  }
}

// Set leaves the line count unset, so SetLineCount has to come before the first LineCount. Reading
// it too early raises an assertion.
TEST(TransportPacket, ReadingAnUnsetLineCountIsReported) {
  testenv::AssertCollector asserts;
  BTTransportPacket_t packet;
  packet.Set("usb0", Stamp(1), nullptr, 0, cBDC_info_log, nullptr, nullptr);
  packet.LineCount();
  EXPECT_TRUE(asserts.contains("m_line_count > 0"));
  packet.SetLineCount(3);
  EXPECT_EQ(3, packet.LineCount());
}

TEST(PacketPool, AllocatedForTwentyReleasedAfterGrowingToTwentyOneGoesToClassOne) {
  PacketPool_t pool;
  uint8 data[21] = {};
  BTTransportPacket_t* packet = pool.Allocate(20);
  packet->Set("usb0", Stamp(1), data, 21, cBDC_acl_data, nullptr, nullptr);
  pool.Release(packet);
  EXPECT_EQ(0, pool.CountFree(0));
  EXPECT_EQ(1, pool.CountFree(1));
  // A size of 30 falls into class 1, which covers 21 to 40, so this packet is handed out although
  // it was filled with only 21 bytes. The class gives a range, not a promise that the buffer
  // already holds the size asked for.
  EXPECT_EQ(packet, pool.Allocate(30));
  delete packet;
}

}  // namespace
