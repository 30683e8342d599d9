// Hex records and the list operations: banked addresses, re-blocking, the
// stable sort and overlap removal, and the image's load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "assertcollector.h"
#include "imagetestsupport.h"
#include "win32support/usererrorsupport.h"

using imagetest::Describe;
using imagetest::Records;

namespace {

// Checks single hex records, the operations on record lists and the loading of a FirmwareImage_t
// built on them. Fixed lists are compared through Describe, which shows how they are cut, and
// through ByteMap, which shows the bytes at their addresses. Random lists are compared with a
// slower reference walk or with the list operations run one after the other, from constant seeds
// so that a failing round comes back. Bytes fills records with consecutive values, which lets a
// wrong offset show up. The order of calls matters: RemoveOverlaps relies on a list that
// SortByAddress has put in order.
std::vector<uint8> Bytes(int32 count, uint8 first = 0) {
  std::vector<uint8> bytes((size_t)count);
  for (int32 i = 0; i < count; i++) bytes[(size_t)i] = (uint8)(first + i);
  return bytes;
}

// The re-blocking walk over the list exactly as designed (insertions and
// removals at the current index), kept here as the reference the program's
// single-pass version must agree with.
void ReferenceReBlock(std::vector<HexRecord_t>& list, int32 L) {
  for (size_t i = 0; i < list.size(); i++) {
    // A copy, not a reference, because the insertions and removals below can move the vector's
    // elements.
    HexRecord_t R = list[i];
    if (R.Length() > L) {
      const size_t at = i;
      // r counts the bytes not yet placed, so Length - r is the offset of the next piece. With 20
      // bytes and L = 16, r is 4 and one piece of 4 is cut at offset 16.
      int32 r = R.Length() - L;
      while (r != 0) {
        const int32 c = std::min(r, L);
        const int32 offset = R.Length() - r;
        list.insert(list.begin() + (long)i + 1, HexRecord_t(R.Addr() + (uint32)offset, (uint8)c, R.Data() + offset));
        i++;
        r -= c;
      }
      // The index at still names the original record, as all pieces went in behind it. It keeps
      // the first L bytes.
      list[at].Truncate(L);
      i--;  // the loop's step examines the last piece next
      continue;
    }
    // Merging needs a short record whose successor starts exactly at its end and in the same 32 KB
    // bank. 0x7FF8 with 8 bytes and 0x8000 touch, but their addresses shifted by 15 give 0 and 1,
    // so they stay apart.
    if (R.Length() < L && i + 1 < list.size() && (list[i + 1].Addr() >> 15) == (R.Addr() >> 15) &&
        (uint64)list[i + 1].Addr() == R.End()) {
      const uint32 base = R.Addr();
      uint8 buffer[255];
      int32 filled = 0;
      bool have_current = true;
      while (filled < L && have_current) {
        HexRecord_t& C = list[i];
        const int32 n = std::min<int32>(C.Length(), L - filled);
        std::memcpy(buffer + filled, C.Data(), (size_t)n);
        filled += n;
        // A record that is used up is removed, which brings the next one to index i, so i does not
        // advance. C refers to the removed slot and must not be used after the erase. An empty
        // record also ends here, with n = 0.
        if (n == C.Length()) {
          list.erase(list.begin() + (long)i);
          have_current = i < list.size() && (list[i].Addr() >> 15) == (base >> 15) &&
                         list[i].Addr() == base + (uint32)filled;
        } else {
          // n is less than the length here, as TrimFront demands. The rest stays in the list and
          // means that the buffer is full.
          C.TrimFront(n);
          have_current = false;
        }
      }
      // The merged record goes in front of any trimmed rest, which the outer loop examines next.
      list.insert(list.begin() + (long)i, HexRecord_t(base, (uint8)filled, buffer));
    }
  }
}

// Copies the records themselves, not the list's pointers, so the reference walk can change its own
// while the list under test stays as it was.
std::vector<HexRecord_t> Copy(const HexRecordList_t& list) {
  std::vector<HexRecord_t> out;
  for (int32 i = 0; i < list.CountItems(); i++) out.push_back(*list.ItemAt(i));
  return out;
}

// Stricter than comparing byte maps: the order and the cuts must agree as well as the data.
bool SameRecords(const std::vector<HexRecord_t>& a, const HexRecordList_t& b) {
  if ((int32)a.size() != b.CountItems()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const HexRecord_t* r = b.ItemAt((int32)i);
    if (a[i].Addr() != r->Addr() || a[i].Length() != r->Length() ||
        std::memcmp(a[i].Data(), r->Data(), r->Length()) != 0)
      return false;
  }
  return true;
}

}  // namespace

// Bank 0 covers everything up to 0xFFFF, so 0x8000 stays in bank 0 and no address here yields bank
// 1. Above that the bank is addr / 0x8000 and the 16-bit address is the remainder plus 0x8000:
// 0x17FFF gives bank 2 and 0xFFFF.
TEST(HexRecord, BankedAddressesRoundTrip) {
  struct Case {
    uint32 addr;
    uint8 bank;
    uint16 addr16;
  } cases[] = {
      {0x0000, 0, 0x0000}, {0x7FFF, 0, 0x7FFF},  {0x8000, 0, 0x8000},   {0xFFFF, 0, 0xFFFF},
      {0x10000, 2, 0x8000}, {0x17FFF, 2, 0xFFFF}, {0x38000, 7, 0x8000}, {0x7FFFFF, 255, 0xFFFF},
  };
  for (const Case& c : cases) {
    HexRecord_t record(c.addr, 0, nullptr);
    EXPECT_EQ(record.JHXBank(), c.bank) << std::hex << c.addr;
    EXPECT_EQ(record.JHXAddr(), c.addr16) << std::hex << c.addr;
    EXPECT_EQ(HexRecord_t(c.bank, c.addr16, 0, nullptr).Addr(), c.addr) << std::hex << c.addr;
  }
  // Bank 0 keeps the 16-bit address as it is.
  EXPECT_EQ(HexRecord_t((uint8)0, (uint16)0x1234, 0, nullptr).Addr(), 0x1234u);
}

TEST(HexRecord, TrimAndTruncateGuardTheirLength) {
  const std::vector<uint8> data = Bytes(8);
  HexRecord_t record(0x100, 8, data.data());
  // Dropping bytes from the front moves the address along, so the remaining bytes keep their
  // places.
  record.TrimFront(3);
  EXPECT_EQ(record.Addr(), 0x103u);
  EXPECT_EQ(record.Length(), 5);
  EXPECT_EQ(record.Data()[0], 3);
  record.Truncate(2);
  EXPECT_EQ(record.Length(), 2);
  // Created after the valid calls, so it holds only the texts of the assertions provoked below.
  testenv::AssertCollector asserts;
  record.TrimFront(2);  // not strictly shorter: refused, unchanged
  // The two limits differ: Truncate may keep the full length, while TrimFront must leave at least
  // one byte.
  record.Truncate(3);
  EXPECT_TRUE(asserts.contains("length < m_length"));
  EXPECT_TRUE(asserts.contains("length <= m_length"));
  EXPECT_EQ(record.Addr(), 0x103u);
  EXPECT_EQ(record.Length(), 2);
  // An address without a bank is reported, and writers check it first.
  HexRecord_t high(0x800000, 0, nullptr);
  EXPECT_FALSE(high.HasJHXForm());
  // Called only for its assertion, since 0x800000 / 0x8000 is 256. HasJHXForm gives the same
  // answer without one.
  high.JHXBank();
  EXPECT_TRUE(asserts.contains("m_addr / 0x00008000 <= 255"));
}

// Pieces are filled to the maximum before a new one starts: three touching records of 100 bytes at
// a maximum of 128 become 128, 128 and 44. A remainder of a cut counts as well: 20 bytes give 16
// and 4, and those 4 join the 4 that follow at 0x14.
TEST(ReBlock, CutsMergesAndKeepsBanksApart) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32, int32>> records;  // address, length
    int32 max_length;
    const char* expected;
  } cases[] = {
      {"255 into 16", {{0x1000, 255}}, 16,
       "1000/16 1010/16 1020/16 1030/16 1040/16 1050/16 1060/16 1070/16 1080/16 1090/16 10A0/16 10B0/16 10C0/16 "
       "10D0/16 10E0/16 10F0/15 "},
      {"three of 8 into 16", {{0x100, 8}, {0x108, 8}, {0x110, 8}}, 16, "100/16 110/8 "},
      {"a gap keeps the third apart", {{0x100, 8}, {0x108, 8}, {0x118, 8}}, 16, "100/16 118/8 "},
      {"bank boundary", {{0x7FF8, 8}, {0x8000, 8}}, 16, "7FF8/8 8000/8 "},
      {"bank boundary at 0x10000", {{0xFFF8, 8}, {0x10000, 8}}, 255, "FFF8/8 10000/8 "},
      {"a run packs to full records", {{0, 100}, {100, 100}, {200, 100}}, 128, "0/128 80/128 100/44 "},
      {"a cut piece merges on", {{0, 20}, {20, 4}}, 16, "0/16 10/8 "},
      {"an empty record joins the next", {{0x40, 0}, {0x40, 4}}, 16, "40/4 "},
      {"an empty record at the end of another is dropped", {{0x40, 4}, {0x44, 0}}, 16, "40/4 "},
      {"a lone empty record stays", {{0x40, 0}}, 16, "40/0 "},
  };
  for (const auto& c : cases) {
    Records records;
    uint8 first = 0;
    for (const auto& [addr, length] : c.records) {
      records.Add(addr, Bytes(length, first));
      // The values run on from record to record, so bytes swapped between neighbours would change
      // the map.
      first = (uint8)(first + length);
    }
    // Taken before the call because ReBlockRecords works in place. Only the cuts may change, not
    // which byte lies at which address.
    const auto before = imagetest::ByteMap(records.list);
    ReBlockRecords(records.list, c.max_length);
    EXPECT_EQ(Describe(records.list), c.expected) << c.name;
    EXPECT_EQ(imagetest::ByteMap(records.list), before) << c.name;
  }
}

TEST(ReBlock, AgreesWithTheDesignedWalkOnRandomLists) {
  std::mt19937 random(2602);
  for (int round = 0; round < 400; round++) {
    Records records;
    uint32 addr = (uint32)(random() % 0x20000);
    const int count = 1 + (int)(random() % 40);
    for (int i = 0; i < count; i++) {
      // Lengths run from 0 to 255, so empty records and full ones both occur.
      const int32 length = (int32)(random() % 256);
      std::vector<uint8> data((size_t)length);
      for (auto& b : data) b = (uint8)random();
      records.Add(addr, data);
      // Mostly contiguous, sometimes a gap, sometimes back to an earlier address.
      const uint32 kind = random() % 8;
      addr += (uint32)length;
      if (kind == 0) addr += (uint32)(random() % 64);
      // Puts the next record 0 to 15 bytes before the start of the following bank, so that it
      // often straddles the boundary. From 0x9010, for example, it lands between 0xFFF1 and
      // 0x10000.
      if (kind == 1) addr = (addr & ~0x7FFFu) + 0x8000 - (uint32)(random() % 16);
      // The guard keeps the unsigned address from wrapping below zero.
      if (kind == 2 && addr > 300) addr -= 300;
    }
    const int32 L = 1 + (int32)(random() % 255);
    // The copy has to be made before ReBlockRecords changes the list.
    std::vector<HexRecord_t> reference = Copy(records.list);
    ReferenceReBlock(reference, L);
    ReBlockRecords(records.list, L);
    ASSERT_TRUE(SameRecords(reference, records.list)) << "round " << round << " L " << L;
  }
}

// Each data byte is the record's place in the original order. The two at 0x100 come out as 2 then
// 4 and the two at 0x300 as 1 then 3, which RemoveOverlaps needs to tell the earlier record from
// the later one.
TEST(SortByAddress, IsStable) {
  Records records;
  records.Add(0x300, {1});
  records.Add(0x100, {2});
  records.Add(0x300, {3});
  records.Add(0x100, {4});
  records.Add(0x200, {5});
  SortByAddress(records.list);
  std::string order;
  for (int32 i = 0; i < records.Count(); i++) order += (char)('0' + records[i].Data()[0]);
  EXPECT_EQ(order, "24513");
}

// The record at 0x108 runs to 0x118, and its first 8 bytes repeat what the record at 0x100 holds,
// so it shrinks to 8 bytes at 0x110. Records wholly covered by matching data disappear.
TEST(RemoveOverlaps, DropsAndTrimsMatchingData) {
  Records records;
  records.Add(0x100, Bytes(16));
  records.Add(0x100, Bytes(16));       // identical: removed
  records.Add(0x108, Bytes(16, 8));    // overlaps 0x108..0x10F with matching bytes
  records.Add(0x10C, Bytes(2, 12));    // inside the previous one: removed
  records.Add(0x200, Bytes(4));
  std::string error = "stale";
  EXPECT_EQ(RemoveOverlaps(records.list, &error), eSTAT_ok);
  EXPECT_EQ(error, "");
  EXPECT_EQ(Describe(records.list), "100/16 110/8 200/4 ");
  // The data started at 8, so losing 8 bytes leaves 16 in front.
  EXPECT_EQ(records[1].Data()[0], 16);
}

TEST(RemoveOverlaps, ARecordBelowATrimmedOneIsCheckedNotAsserted) {
  // 0x108 is trimmed to 0x110; the record at 0x10C then starts below it but
  // lies in bytes the first record holds. A file can say this: no assertion.
  struct Case {
    uint8 byte_at_10c;
    status_t status;
    const char* records;
  } cases[] = {{12, eSTAT_ok, "100/16 110/8 "}, {0xEE, eSTAT_hex_overlap_mismatch, "100/16 110/8 10C/2 "}};
  for (const auto& c : cases) {
    Records records;
    records.Add(0x100, Bytes(16));
    records.Add(0x108, Bytes(16, 8));
    records.Add(0x10C, {c.byte_at_10c, 13});
    testenv::AssertCollector asserts;
    std::string error;
    EXPECT_EQ(RemoveOverlaps(records.list, &error), c.status);
    EXPECT_EQ(asserts.count(), 0u);
    // On a mismatch the list is not restored: the trim already made at 0x108 stays, and so does
    // the offending record. The message names the record at 0x100, which holds the bytes in
    // dispute, not the trimmed one just before.
    EXPECT_EQ(Describe(records.list), c.records);
    if (c.status != eSTAT_ok) {
      EXPECT_NE(error.find("The hex record at 0x010C with length 0x2 overlaps one at 0x0100 with length 0x10."),
                std::string::npos)
          << error;
    }
  }
}

// The order decides the result: with the longer record first, the shorter one lies inside it and
// is dropped whole. The error pointer may be null.
TEST(RemoveOverlaps, FirstOfEqualAddressesIsKept) {
  // Equal addresses keep their file order through the sort, so the overlap
  // check compares the second against the first.
  Records records;
  records.Add(0x100, {1, 2, 3, 4});
  records.Add(0x100, {1, 2});
  records.Add(0x50, {9});
  SortByAddress(records.list);
  EXPECT_EQ(RemoveOverlaps(records.list, nullptr), eSTAT_ok);
  EXPECT_EQ(Describe(records.list), "50/1 100/4 ");
}

TEST(RemoveOverlaps, MismatchNamesTheLaterRecordFirst) {
  Records records;
  records.Add(0x100, Bytes(16));
  std::vector<uint8> changed = Bytes(16, 8);
  changed[3] ^= 0xFF;  // 0x10B differs
  records.Add(0x108, changed);
  std::string error;
  EXPECT_EQ(RemoveOverlaps(records.list, &error), eSTAT_hex_overlap_mismatch);
  EXPECT_EQ(error,
            "The hex record at 0x0108 with length 0x10 overlaps one at 0x0100 with length 0x10.  Although this is "
            "expected, the overlapping data must and usually does match, but a mismatching overlap was detected.");
  // Neither record is removed or trimmed when their common bytes differ.
  EXPECT_EQ(records.Count(), 2);
  EXPECT_EQ(StatusText(eSTAT_hex_overlap_mismatch), "Hex data is overlapping and mismatched (E00100C3)");
}

// The precondition is checked by an assertion, not by the status: these two records do not
// overlap, so the call still returns eSTAT_ok and leaves the list in its wrong order. Callers must
// sort first.
TEST(RemoveOverlaps, UnsortedListIsReportedAndReadsNothingOutside) {
  Records records;
  records.Add(0x200, Bytes(4));
  records.Add(0x100, Bytes(4));
  testenv::AssertCollector asserts;
  EXPECT_EQ(RemoveOverlaps(records.list, nullptr), eSTAT_ok);
  EXPECT_TRUE(asserts.contains("curr->Addr() >= prev->Addr()"));
  EXPECT_EQ(records.Count(), 2);
}

// AddRecord hands the record over to the image, and TakeFirstRecord hands it back to the caller,
// who must then delete it. The taken record therefore outlives the image, and an image without
// records yields null.
TEST(FirmwareImage, OwnsItsRecordsUntilTaken) {
  auto* image = new FirmwareImage_t;
  image->AddRecord(new HexRecord_t(0x10, 1, nullptr));
  image->AddRecord(new HexRecord_t(0x20, 1, nullptr));
  HexRecord_t* first = image->TakeFirstRecord();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Addr(), 0x10u);
  EXPECT_EQ(image->CountRecords(), 1);
  delete image;  // deletes the second record (ASan tells a leak or double free)
  delete first;
  FirmwareImage_t empty;
  EXPECT_EQ(empty.TakeFirstRecord(), nullptr);
}

TEST(FirmwareImage, LoadSortsMergesAndReBlocks) {
  // Out of order, overlapping with matching bytes, contiguous small records.
  const std::string text = imagetest::HexLine(0, 0x110, {0x10, 0x11, 0x12, 0x13}) +
                           imagetest::HexLine(0, 0x100, Bytes(16)) + imagetest::HexLine(0, 0x108, Bytes(4, 8)) +
                           ":00000001FF\r\n";
  const std::string path = imagetest::WriteText("load.hex", text);
  FirmwareImage_t image;
  std::string error;
  ASSERT_EQ(imagetest::LoadPath(path, true, 8, image, &error), eSTAT_ok) << error;
  // After sorting, the record at 0x108 repeats bytes of the one at 0x100 and is dropped. What is
  // left are 20 contiguous bytes, cut at the maximum of 8 into 8, 8 and 4.
  EXPECT_EQ(Describe(image.RecordsList()), "100/8 108/8 110/4 ");
  EXPECT_EQ(image.Record(2)->Data()[3], 0x13);
}

TEST(FirmwareImage, LoadEqualsReadingThenTheListOperations) {
  // Packing while reading must give what reading everything and then
  // re-blocking, sorting and removing overlaps gives.
  std::mt19937 random(26);
  for (int round = 0; round < 40; round++) {
    Records source;
    uint32 addr = (uint32)(random() % 0x30000);
    for (int i = 0, n = 1 + (int)(random() % 200); i < n; i++) {
      const int32 length = (int32)(random() % 40);
      std::vector<uint8> data((size_t)length);
      // The value depends on the address alone, so wherever two records overlap they hold the same
      // bytes and the load cannot fail with a mismatch.
      for (int32 j = 0; j < length; j++) data[(size_t)j] = (uint8)((addr + (uint32)j) * 7);  // overlaps match
      source.Add(addr, data);
      addr += (uint32)length;
      // Steps back to create overlaps, by no more than addr itself so that it stays at 0 or above.
      if (random() % 6 == 0) addr -= std::min<uint32>(addr, (uint32)(random() % 50));
      // The gap can exceed 0x8000, so a whole bank may be left out.
      if (random() % 9 == 0) addr += (uint32)(random() % 0x9000);
    }
    const std::string path = imagetest::PathFor("round.hex");
    ASSERT_EQ(WriteHexImageFile(path.c_str(), source.list, eHFF_intel_hex), eSTAT_ok);
    const int32 L = 1 + (int32)(random() % 255);
    FirmwareImage_t image;
    std::string error;
    ASSERT_EQ(imagetest::LoadPath(path, true, L, image, &error), eSTAT_ok) << error;

    Records expected;
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);
    ASSERT_EQ(ReadIntelHexFile(file, expected.list, nullptr), eSTAT_ok);
    ReBlockRecords(expected.list, 255);
    SortByAddress(expected.list);
    ASSERT_EQ(RemoveOverlaps(expected.list, nullptr), eSTAT_ok);
    // Blocking a second time is needed even when L is 255, because sorting and trimming can make
    // records adjacent that were apart in the file.
    ReBlockRecords(expected.list, L);
    ASSERT_TRUE(SameRecords(Copy(expected.list), image.RecordsList())) << "round " << round;
    // The invariants of a loaded image.
    for (int32 i = 0; i < image.CountRecords(); i++) {
      ASSERT_LE(image.Record(i)->Length(), L);
      if (i > 0) {
        // The end is the address after the last byte, so equality means that two records touch.
        // Holding for each pair, this proves both the order and the absence of overlaps.
        ASSERT_LE(image.Record(i - 1)->End(), (uint64)image.Record(i)->Addr());
      }
    }
  }
}

// At 0x102 both records hold 3, but at 0x103 one holds 4 and the other 0xFF. The message still
// shows the lengths from the file, 2 and 4, since records that overlap are not joined during
// reading.
TEST(FirmwareImage, LoadReportsAMismatchingOverlap) {
  const std::string path = imagetest::WriteText(
      "mismatch.hex", imagetest::HexLine(0, 0x100, {1, 2, 3, 4}) + imagetest::HexLine(0, 0x102, {3, 0xFF}) +
                          ":00000001FF\r\n");
  FirmwareImage_t image;
  std::string error;
  EXPECT_EQ(imagetest::LoadPath(path, true, 16, image, &error), eSTAT_hex_overlap_mismatch);
  EXPECT_NE(error.find("The hex record at 0x0102 with length 0x2 overlaps one at 0x0100 with length 0x4."),
            std::string::npos)
      << error;
}
