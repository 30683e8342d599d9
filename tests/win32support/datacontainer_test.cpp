// Tagged data containers: the byte layout (it is a stored and transmitted
// form), capacity growth, element replacement and removal, the report of a
// missing element, and bytes from outside that must never be read beyond.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "testenv.h"
#include "win32support/datacontainer.h"

namespace {

using testenv::AssertCollector;

// What the debug log wrote (it logs to stdout) from Start() until Stop(); the
// report of a missing element is logged first and asserted after.
class StdoutUntilAssert {
 public:
  // Ends a capture that is still open when a test returns early; otherwise the output of later
  // tests would be swallowed.
  ~StdoutUntilAssert() { Stop(); }
  // gtest allows one stdout capture at a time, so each Start() needs a Stop() before the next one.
  void Start() {
    m_text.clear();
    ::testing::internal::CaptureStdout();
    m_capturing = true;
  }
  // May be called repeatedly: the assertion callback calls it at each report and the destructor
  // once more. Only the first call after Start() takes the text, so a later one does not overwrite
  // it.
  void Stop() {
    if (!m_capturing) return;
    m_text = testenv::WithoutCR(::testing::internal::GetCapturedStdout());
    m_capturing = false;
  }
  const std::string& Text() const { return m_text; }

 private:
  bool m_capturing = false;
  std::string m_text;
};

typedef std::vector<uint8> Bytes;

// Little-endian byte strings for expected layouts and for malformed input.
struct Builder {
  Bytes b;
  // Lowest byte first, whatever the host's byte order: 0x61626364, which is 'abcd', becomes 64 63
  // 62 61.
  Builder& u32(uint32 v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8)(v >> (8 * i)));
    return *this;
  }
  Builder& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back((uint8)x);
    return *this;
  }
  // n decides whether the terminating NUL is included: text("first", 6) stores it, text("abc", 3)
  // leaves it out.
  Builder& text(const char* s, size_t n) {
    b.insert(b.end(), s, s + n);
    return *this;
  }
  // The 20 bytes in front of an entry's data. data_size does not count the header itself. An
  // element_size of 0 marks variable elements, each with its own 4-byte length in front, and
  // data_size includes those lengths.
  Builder& header(uint32 name, uint32 type, uint32 num, uint32 data_size, uint32 element_size) {
    return u32(name).u32(type).u32(num).u32(data_size).u32(element_size);
  }
};

// Takes the used bytes, not the capacity. An empty container has null data and size 0, which gives
// an empty vector.
Bytes Content(const DataContainer_t& c) { return Bytes(c.Data(), c.Data() + c.DataSize()); }

TEST(DataContainerTest, WorkedExampleByteForByte) {
  DataContainer_t c;
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_EQ(c.DataSize(), 0);
  EXPECT_EQ(c.CountUINT32('abcd'), 0);
  c.SetUINT32('abcd', 5, 0);
  // The codes are stored as little-endian numbers, so 'abcd' reads "dcba" in memory and 'UI32'
  // reads "23IU". Then come one element, 4 data bytes, element size 4 and the value 5: 24 bytes in
  // all, for which 64 are allocated.
  const Bytes expected = {0x64, 0x63, 0x62, 0x61, 0x32, 0x33, 0x49, 0x55, 0x01, 0x00, 0x00, 0x00,
                          0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(Content(c), expected);
  EXPECT_EQ(c.AllocatedSize(), 64);

  c.SetUINT32('abcd', 7, 0);  // replaces in place
  EXPECT_EQ(c.DataSize(), 24);
  EXPECT_EQ(c.GetUINT32('abcd', 0), 7u);

  c.SetUINT32('abcd', 9, -1);  // appends
  // The append extends the existing entry: its count goes to 2 and its data size to 8, with no
  // second header.
  EXPECT_EQ(Content(c), Builder().header('abcd', 'UI32', 2, 8, 4).u32(7).u32(9).b);
  c.SetUINT32('abcd', 11, 2);  // index = count appends too
  EXPECT_EQ(c.CountUINT32('abcd'), 3);
  EXPECT_EQ(c.GetUINT32('abcd', 2), 11u);

  DataContainer_t nested;
  nested.SetUINT32('abcd', 5, 0);
  EXPECT_EQ(nested.NameHeader(0).data_element_size, 4u);
  // A header takes 20 bytes; from offset 5 it would end at 25, past the 24 bytes in use, so a
  // zeroed one comes back.
  EXPECT_EQ(nested.NameHeader(5).name, 0u);  // no whole header there
  EXPECT_EQ(nested.NameHeader(-1).name, 0u);
  // The result is a byte offset into the buffer, so 0 is a valid find and -1 means absent. Name
  // and type both have to match.
  EXPECT_EQ(nested.FindNameHeader('abcd', 'UI32'), 0);
  EXPECT_EQ(nested.FindNameHeader('abcd', 'UI16'), -1);
}

TEST(DataContainerTest, CapacityGrowsByAThirdInStepsOf64) {
  DataContainer_t first_big;
  uint8 hundred[100] = {};
  first_big.AddItem('big_', 'blob', hundred, 100, true, -1, false);
  // A fixed element has no length word: 20 header bytes and 100 data bytes make 120, rounded up to
  // 128.
  EXPECT_EQ(first_big.DataSize(), 120);
  EXPECT_EQ(first_big.AllocatedSize(), 128);

  // 60 of 64 bytes used, then a new 4-byte fixed entry (growth 24): the
  // largest of 88, 64 and 85, rounded up to 128.
  DataContainer_t c;
  uint8 bytes[36] = {};
  c.SetBYTEARRAY('fill', bytes, 36, 0);
  // A variable element adds its length word: 20 + 4 + 36 = 60.
  EXPECT_EQ(c.DataSize(), 60);
  EXPECT_EQ(c.AllocatedSize(), 64);
  // The growth of 24 is added to the capacity of 64, not to the 60 bytes used, which gives 88; a
  // third more than 64 gives 85.
  c.SetUINT32('next', 1, 0);
  EXPECT_EQ(c.DataSize(), 84);
  EXPECT_EQ(c.AllocatedSize(), 128);

  // Growing one element at a time: 64, then by a third rounded to 64.
  DataContainer_t grow;
  std::vector<int32> capacities;
  for (int i = 0; i < 60; i++) {
    grow.AddUINT32('list', (uint32)i, -1);
    // Notes a capacity only when it changes, so the list shows the steps of growth.
    if (capacities.empty() || capacities.back() != grow.AllocatedSize()) capacities.push_back(grow.AllocatedSize());
  }
  // From 64 a third more is 85, rounded to 128; then 170 gives 192, 256 stays 256, and 341 gives
  // 384. With 20 header bytes, 59 elements fill 256 exactly, so the 60th is what brings on the
  // last step.
  EXPECT_EQ(capacities, (std::vector<int32>{64, 128, 192, 256, 384}));
  for (int i = 0; i < 60; i++) EXPECT_EQ(grow.GetUINT32('list', i), (uint32)i);
}

TEST(DataContainerTest, InsertBeforeAnElementAndSetVersusAdd) {
  DataContainer_t c;
  c.AddUINT32('list', 1, -1);
  c.AddUINT32('list', 2, -1);
  c.AddUINT32('list', 0, 0);  // before the first
  EXPECT_EQ(c.CountUINT32('list'), 3);
  EXPECT_EQ(Content(c), Builder().header('list', 'UI32', 3, 12, 4).u32(0).u32(1).u32(2).b);
  // Add at an index inserts and moves the rest back, so 0 1 2 becomes 0 1 9 2; Set at index 1 then
  // overwrites the 1 with 8 and leaves the count alone.
  c.AddUINT32('list', 9, 2);
  c.SetUINT32('list', 8, 1);
  EXPECT_EQ(Content(c), Builder().header('list', 'UI32', 4, 16, 4).u32(0).u32(8).u32(9).u32(2).b);
  c.AddUINT32('list', 7, 4);  // index = count appends
  EXPECT_EQ(c.GetUINT32('list', 4), 7u);
}

TEST(DataContainerTest, VariableReplacementShrinksAndGrowsKeepingLaterEntries) {
  DataContainer_t c;
  c.AddSTRING('strs', "first", 0, -1);
  c.AddSTRING('strs', "hello world", 0, -1);
  c.AddSTRING('strs', "last", 0, -1);
  c.SetUINT32('afta', 42, 0);
  c.SetBYTEARRAY('blob', "\x01\x02\x03", 3, 0);
  int32 before = c.DataSize();

  // Both sizes include the NUL. The length word stays, so just the 9 bytes of text difference
  // disappear, and everything behind must move forward by 9.
  c.SetSTRING('strs', "hi", 1);  // 12 bytes -> 3 bytes
  EXPECT_EQ(c.DataSize(), before - 9);
  // The data size is three length words and the texts with their NULs: 12 + 6 + 3 + 5 = 26. It has
  // to be updated with the element, because the walk to 'afta' and 'blob' depends on it.
  Bytes expected = Builder()
                       .header('strs', '_STR', 3, 4 + 6 + 4 + 3 + 4 + 5, 0)
                       .u32(6).text("first", 6)
                       .u32(3).text("hi", 3)
                       .u32(5).text("last", 5)
                       .header('afta', 'UI32', 1, 4, 4).u32(42)
                       .header('blob', 'BY[]', 1, 7, 0).u32(3).raw({1, 2, 3})
                       .b;
  EXPECT_EQ(Content(c), expected);
  EXPECT_TRUE(c.Validate());

  // 31 bytes with the NUL in place of 3: now the following text and both later entries move back
  // by 28 and must still be found unharmed.
  c.SetSTRING('strs', "a much longer text than before", 1);
  EXPECT_STREQ(c.GetSTRING('strs', 0), "first");
  EXPECT_STREQ(c.GetSTRING('strs', 1), "a much longer text than before");
  EXPECT_STREQ(c.GetSTRING('strs', 2), "last");
  EXPECT_EQ(c.GetUINT32('afta', 0), 42u);
  int32 size = 0;
  const uint8* blob = c.GetBYTEARRAY('blob', size, 0);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(Bytes(blob, blob + 3), (Bytes{1, 2, 3}));
  EXPECT_TRUE(c.Validate());
}

TEST(DataContainerTest, RemovingElementsAndWholeEntries) {
  DataContainer_t c;
  c.SetUINT32('only', 1, 0);
  c.AddSTRING('strs', "a", 0, -1);
  c.AddSTRING('strs', "bb", 0, -1);
  c.AddSTRING('strs', "ccc", 0, -1);
  c.AddUINT16('shrt', 1, -1);
  c.AddUINT16('shrt', 2, -1);
  c.AddUINT16('shrt', 3, -1);
  int32 capacity = c.AllocatedSize();

  // The elements 1 2 3 become 1 3, so the former index 2 is read at index 1 afterwards.
  c.RemoveItem('shrt', 'UI16', 1);
  EXPECT_EQ(c.CountUINT16('shrt'), 2);
  EXPECT_EQ(c.GetUINT16('shrt', 1), 3);
  c.RemoveSTRING('strs', 1);
  EXPECT_EQ(c.CountSTRING('strs'), 2);
  EXPECT_STREQ(c.GetSTRING('strs', 1), "ccc");

  // The only element takes its header with it; a later Set recreates the
  // entry at the end.
  c.RemoveItem('only', 'UI32', 0);
  EXPECT_EQ(c.CountUINT32('only'), 0);
  EXPECT_EQ(c.FindNameHeader('only', 'UI32'), -1);
  // The 24 bytes of 'only' are gone and the later entries have moved up, so 'strs' starts at 0.
  // Offsets from FindNameHeader do not survive a removal.
  EXPECT_EQ(c.FindNameHeader('strs', '_STR'), 0);
  int32 end = c.DataSize();
  // Index -1 on an absent entry creates it, and new entries go behind the existing ones: its
  // offset is the former data size.
  c.SetUINT32('only', 5, -1);
  EXPECT_EQ(c.FindNameHeader('only', 'UI32'), end);

  // For a removal -1 means all elements, header included, whereas for Set and Add it means append.
  c.RemoveSTRING('strs', -1);  // the whole entry
  EXPECT_EQ(c.CountSTRING('strs'), 0);
  EXPECT_EQ(Content(c), Builder().header('shrt', 'UI16', 2, 4, 2).raw({1, 0, 3, 0}).header('only', 'UI32', 1, 4, 4).u32(5).b);
  // Removing gives no memory back: the data shrinks and the capacity stays.
  EXPECT_EQ(c.AllocatedSize(), capacity);
  EXPECT_TRUE(c.Validate());
}

TEST(DataContainerTest, TextAndByteArrayLengths) {
  AssertCollector asserts;
  DataContainer_t c;
  // A null text is stored as an empty one: length 1, holding just the NUL.
  c.SetSTRING('null', nullptr, 0, 0);
  c.SetSTRING('abc_', "abc", 0, 0);
  c.AddSTRING('abc_', "xyzzy", 3, -1);  // an explicit length is taken as it is
  // The second entry holds 4 + 4 bytes for "abc" with its NUL and 4 + 3 for "xyz" without one, 15
  // in all.
  EXPECT_EQ(Content(c), Builder()
                            .header('null', '_STR', 1, 5, 0).u32(1).raw({0})
                            .header('abc_', '_STR', 2, 15, 0).u32(4).text("abc", 4).u32(3).text("xyz", 3)
                            .b);
  EXPECT_STREQ(c.GetSTRING('null', 0), "");
  EXPECT_STREQ(c.GetSTRING('abc_', 0), "abc");
  EXPECT_EQ(c.GetSTRING('abc_', 1), nullptr);  // no NUL: not handed out as a text

  c.Clear(true);
  // A length of 0 is taken literally for byte arrays, while for a text it means to measure the
  // string and add the NUL.
  c.AddBYTEARRAY('none', "", 0, -1);
  c.AddBYTEARRAY('none', "\x07", 1, -1);
  EXPECT_EQ(c.CountBYTEARRAY('none'), 2);
  // The empty element still takes its length word: 4 + 0 and 4 + 1 make 9.
  EXPECT_EQ(Content(c), Builder().header('none', 'BY[]', 2, 9, 0).u32(0).u32(1).raw({7}).b);
  int32 size = 99;
  // An empty element gives null and size 0, just as a missing one does; the difference is that no
  // assertion is raised. The 99 set before shows that the size is really written.
  EXPECT_EQ(c.FindItem('none', 'BY[]', 0, &size), nullptr);
  EXPECT_EQ(size, 0);
  size = 99;
  EXPECT_EQ(c.GetBYTEARRAY('none', size, 0), nullptr);
  EXPECT_EQ(size, 0);
  const uint8* seven = c.GetBYTEARRAY('none', size, 1);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(*seven, 7);
  EXPECT_TRUE(asserts.texts().empty());  // an empty element is present, not missing
}

TEST(DataContainerTest, SameNameDifferentTypesAreDistinct) {
  DataContainer_t c;
  c.AddSTRING('pnam', "one", 0, -1);
  c.AddSTRING('pnam', "two", 0, -1);
  c.SetUINT32('pnam', 77, 0);
  EXPECT_EQ(c.CountSTRING('pnam'), 2);
  EXPECT_EQ(c.CountUINT32('pnam'), 1);
  EXPECT_EQ(c.CountItems('pnam', 'UI16'), 0);
  EXPECT_EQ(c.GetUINT32('pnam', 0), 77u);
  c.RemoveSTRING('pnam', -1);
  EXPECT_EQ(c.GetUINT32('pnam', 0), 77u);
  // With the texts gone, the UI32 entry of the same name has moved to the front; removing by name
  // alone would have lost it.
  EXPECT_EQ(c.FindNameHeader('pnam', 'UI32'), 0);
}

TEST(DataContainerTest, EveryTypedFamilyRoundTripsAtUnalignedOffsets) {
  AssertCollector asserts;
  DataContainer_t c;
  // 20 header bytes, a length word and the NUL. The odd total means that later values cannot be
  // read through an aligned pointer of their type.
  c.SetSTRING('odd_', "", 0);  // 25 bytes: everything after lies at odd offsets
  c.SetUINT32('ui32', 0xDEADBEEF, 0);
  c.AddUINT32('ui32', 1, -1);
  c.SetUINT16('ui16', 0xBEEF, 0);
  // Inserted at index 0, so the 2 comes first and 0xBEEF moves to index 1; the second rectangle
  // below is placed the same way.
  c.AddUINT16('ui16', 2, 0);
  c.SetUINT8('ui08', 0xFE, 0);
  c.AddUINT8('ui08', 3, -1);
  c.SetINT32('i32_', -2, 0);
  c.AddINT32('i32_', 4, -1);
  c.SetINT8('i8__', -3, 0);
  c.SetBOOL('bool', true, 0);
  c.AddBOOL('bool', false, -1);
  // Negative sides show that the sign survives storing and reading.
  Rect_t r = {-1, 2, 300, -400};
  c.SetRECT('rect', r, 0);
  c.AddRECT('rect', Rect_t{5, 6, 7, 8}, 0);

  EXPECT_EQ(c.GetUINT32('ui32', 0), 0xDEADBEEFu);
  EXPECT_EQ(c.GetUINT32('ui32', 1), 1u);
  EXPECT_EQ(c.GetUINT16('ui16', 0), 2);
  EXPECT_EQ(c.GetUINT16('ui16', 1), 0xBEEF);
  EXPECT_EQ(c.GetUINT8('ui08', 0), 0xFE);
  EXPECT_EQ(c.CountUINT8('ui08'), 2);
  EXPECT_EQ(c.GetINT32('i32_', 0), -2);
  EXPECT_EQ(c.CountINT32('i32_'), 2);
  EXPECT_EQ(c.GetINT8('i8__', 0), -3);
  EXPECT_EQ(c.CountINT8('i8__'), 1);
  EXPECT_TRUE(c.GetBOOL('bool', 0));
  EXPECT_FALSE(c.GetBOOL('bool', 1));
  EXPECT_EQ(c.CountBOOL('bool'), 2);
  Rect_t back = c.GetRECT('rect', 1);
  EXPECT_EQ(back.left, -1);
  EXPECT_EQ(back.top, 2);
  EXPECT_EQ(back.right, 300);
  EXPECT_EQ(back.bottom, -400);
  EXPECT_EQ(c.GetRECT('rect', 0).bottom, 8);
  EXPECT_EQ(c.CountRECT('rect'), 2);
  EXPECT_TRUE(asserts.texts().empty());
  EXPECT_TRUE(c.Validate());

  // The stored bytes, little-endian, with the type codes reversed.
  int32 at = c.FindNameHeader('i32_', '_I32');
  ASSERT_GT(at, 0);
  // 28 bytes are the header and two elements of 4; -2 is stored as 0xFFFFFFFE.
  EXPECT_EQ(Bytes(c.Data() + at, c.Data() + at + 28), Builder().header('i32_', '_I32', 2, 8, 4).u32(0xFFFFFFFE).u32(4).b);
  at = c.FindNameHeader('rect', 'RECT');
  // Skips the 20 header bytes and takes the first rectangle, 16 bytes in the order left, top,
  // right, bottom.
  EXPECT_EQ(Bytes(c.Data() + at + 20, c.Data() + at + 36), Builder().u32(5).u32(6).u32(7).u32(8).b);
  EXPECT_EQ(c.NameHeader(at).type, (uint32)'RECT');
  EXPECT_EQ(c.Data()[at + 4], 'T');  // the last character comes first
}

TEST(DataContainerTest, NestedContainers) {
  AssertCollector asserts;
  DataContainer_t inner;
  inner.SetSTRING('name', "preset", 0);
  inner.SetUINT32('vers', 3, 0);
  DataContainer_t empty;

  DataContainer_t outer;
  outer.SetDTCN('list', inner, 0);
  // Goes in front of the first element, and the next call appends, so the list is now empty,
  // inner, inner.
  outer.InsertDTCN('list', empty, 0);
  outer.InsertDTCN('list', inner, -1);
  EXPECT_EQ(outer.CountDTCN('list'), 3);
  EXPECT_TRUE(outer.Validate());

  DataContainer_t out;
  out.SetUINT32('junk', 1, 0);
  EXPECT_TRUE(outer.GetDTCN('list', out, 1));  // replaces the whole content
  EXPECT_EQ(Content(out), Content(inner));
  // The result is allocated to fit exactly, without the rounding to 64 that adding elements
  // brings.
  EXPECT_EQ(out.AllocatedSize(), out.DataSize());
  // An empty container is a present element: the call succeeds and leaves the target empty with
  // null data.
  EXPECT_TRUE(outer.GetDTCN('list', out, 0));
  EXPECT_EQ(out.DataSize(), 0);
  EXPECT_EQ(out.Data(), nullptr);

  outer.RemoveDTCN('list', 0);
  EXPECT_EQ(outer.CountDTCN('list'), 2);
  // The source is the very container being changed. What gets stored must be its bytes from before
  // the change, which the next lines check by reading the old first element out of the stored
  // copy.
  outer.SetDTCN('list', outer, 1);  // a container stored into itself
  ASSERT_TRUE(outer.GetDTCN('list', out, 1));
  DataContainer_t second;
  ASSERT_TRUE(out.GetDTCN('list', second, 0));
  EXPECT_EQ(Content(second), Content(inner));
  EXPECT_TRUE(outer.Validate());
  EXPECT_TRUE(asserts.texts().empty());

  DataContainer_t untouched;
  untouched.SetUINT8('keep', 1, 0);
  // On failure the target keeps its content; a caller can tell from the return value alone that
  // nothing was read.
  EXPECT_FALSE(outer.GetDTCN('none', untouched, 0));
  EXPECT_EQ(untouched.GetUINT8('keep', 0), 1);
  EXPECT_EQ(asserts.count(), 1u);
}

TEST(DataContainerTest, MissingElementLogsDiagnosticAndDumpThenAsserts) {
  StdoutUntilAssert log;  // outlives the collector that stops it
  // The callback ends the capture at the moment of the assertion, so log.Text() holds only what
  // was written before it. That is how the test proves that the log entry comes first.
  AssertCollector asserts([&log](const char*, const char*, int) { log.Stop(); });
  DataContainer_t c;
  c.SetUINT32('abcd', 5, 0);
  c.AddUINT32('abcd', 6, -1);

  struct Case {
    uint32 name;
    int32 index;
    const char* text;
  };
  // Reading is stricter than adding: with two elements, index 2 and index -1 are both accepted by
  // Add but reported as missing here.
  const Case cases[] = {
      {'wxyz', 0, "DataContainer_t::FindItem( name='wxyz', type='UI32', index=0 )\n    Name not present\n"},
      {'abcd', 2, "DataContainer_t::FindItem( name='abcd', type='UI32', index=2 )\n    Name contains 2 items\n"},
      {'abcd', -1, "DataContainer_t::FindItem( name='abcd', type='UI32', index=-1 )\n    Name contains 2 items\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    asserts.clear();
    log.Start();
    int32 size = 99;
    EXPECT_EQ(c.FindItem(k.name, 'UI32', k.index, &size), nullptr);
    EXPECT_EQ(size, 0);
    // Checked with ASSERT because without an assertion the capture would still be open and the
    // next Start() would fail.
    ASSERT_EQ(asserts.texts(), (std::vector<std::string>{k.text}));
    size_t diagnostic = log.Text().find(k.text);
    size_t dump = log.Text().find("DataContainer buffer:");
    EXPECT_NE(diagnostic, std::string::npos) << log.Text();
    EXPECT_NE(dump, std::string::npos) << log.Text();
    EXPECT_LT(diagnostic, dump);
  }

  // The typed getters fall back after the same report.
  DataContainer_t out;
  asserts.clear();
  EXPECT_EQ(c.GetUINT32('none', 0), 0u);
  EXPECT_EQ(c.GetUINT16('none', 0), 0);
  EXPECT_EQ(c.GetUINT8('none', 0), 0);
  EXPECT_EQ(c.GetINT32('none', 0), 0);
  EXPECT_EQ(c.GetINT8('none', 0), 0);
  EXPECT_FALSE(c.GetBOOL('none', 0));
  Rect_t r = c.GetRECT('none', 0);
  // The OR of the four sides is zero only if every side is zero.
  EXPECT_EQ(r.left | r.top | r.right | r.bottom, 0);
  EXPECT_EQ(c.GetSTRING('none', 0), nullptr);
  int32 size = 5;
  EXPECT_EQ(c.GetBYTEARRAY('none', size, 0), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(c.GetDTCN('none', out, 0));
  // One report for each of the ten getters above, which also shows that no getter looks up its
  // element twice with a report each time.
  EXPECT_EQ(asserts.count(), 10u);
  // Position 5 is the sixth call, GetBOOL; the report names the type code the getter asks for.
  EXPECT_EQ(asserts.texts()[5],
            "DataContainer_t::FindItem( name='none', type='BOOL', index=0 )\n    Name not present\n");
  EXPECT_EQ(c.CountUINT32('none'), 0);
  EXPECT_EQ(asserts.count(), 10u);  // counting reports nothing
}

TEST(DataContainerTest, MisuseIsReportedAndChangesNothing) {
  AssertCollector asserts;
  DataContainer_t c;
  c.SetUINT32('list', 1, 0);
  c.AddUINT32('list', 2, -1);
  c.SetSTRING('strs', "x", 0);
  const Bytes before = Content(c);

  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and get the
    // container as an argument.
    void (*act)(DataContainer_t&);
    const char* text;
  };
  // 'list' has two elements, so index 2 would still be valid for Set but is too high for a
  // removal. On an absent entry only -1 and 0 are accepted. The element size must equal the one in
  // the header: 2 differs from the 4 of 'list' and from the 0 that marks 'strs' as variable.
  const Case cases[] = {
      {"index below -1", [](DataContainer_t& d) { d.SetUINT32('list', 1, -2); }, "index >= -1"},
      {"absent entry, index 1", [](DataContainer_t& d) { d.SetUINT32('none', 1, 1); }, "index <= 0"},
      {"index beyond count", [](DataContainer_t& d) { d.SetUINT32('list', 1, 3); }, "index <= num_entries"},
      {"other element size",
       [](DataContainer_t& d) { d.AddItem('list', 'UI32', "ab", 2, true, -1, false); },
       "header.data_element_size == element_size"},
      {"fixed into variable",
       [](DataContainer_t& d) { d.AddItem('strs', '_STR', "ab", 2, true, -1, false); },
       "header.data_element_size == element_size"},
      {"remove beyond count", [](DataContainer_t& d) { d.RemoveItem('list', 'UI32', 2); },
       "index >= -1 && index < NameHeader(name_header_offset)->num_entries"},
      {"remove below -1", [](DataContainer_t& d) { d.RemoveSTRING('strs', -2); },
       "index >= -1 && index < NameHeader(name_header_offset)->num_entries"},
      {"remove absent", [](DataContainer_t& d) { d.RemoveItem('none', 'UI32', 0); }, "name_header_offset != -1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    asserts.clear();
    k.act(c);
    EXPECT_EQ(asserts.texts(), (std::vector<std::string>{k.text}));
    // All cases work on the same container, so a refused call has to leave every byte as it was.
    EXPECT_EQ(Content(c), before);
  }
}

TEST(DataContainerTest, CopiesSetAndClear) {
  DataContainer_t empty;
  DataContainer_t empty_copy(empty);
  EXPECT_EQ(empty_copy.Data(), nullptr);
  EXPECT_EQ(empty_copy.AllocatedSize(), 0);

  DataContainer_t c;
  c.SetSTRING('name', "value", 0);
  // Makes sure that the source has spare capacity; otherwise the check below, that a copy is
  // allocated to its data size, would prove nothing.
  ASSERT_GT(c.AllocatedSize(), c.DataSize());
  DataContainer_t copy(c);
  EXPECT_EQ(Content(copy), Content(c));
  // The copy owns a buffer of its own, so the later change to c does not show in it.
  EXPECT_NE(copy.Data(), c.Data());
  EXPECT_EQ(copy.AllocatedSize(), c.DataSize());
  c.SetSTRING('name', "changed", 0);
  EXPECT_STREQ(copy.GetSTRING('name', 0), "value");

  DataContainer_t assigned;
  assigned.SetUINT32('old_', 1, 0);
  assigned = copy;
  EXPECT_EQ(Content(assigned), Content(copy));
  EXPECT_EQ(assigned.AllocatedSize(), copy.DataSize());
  DataContainer_t& self = assigned;
  // Assigning to itself must not release or clear the buffer before its bytes are copied.
  assigned = self;
  EXPECT_EQ(Content(assigned), Content(copy));

  DataContainer_t set;
  EXPECT_TRUE(set.Set(c.Data(), c.DataSize()));
  EXPECT_EQ(Content(set), Content(c));
  EXPECT_EQ(set.AllocatedSize(), c.DataSize());
  // The source is the buffer that the call is about to replace, so its bytes have to be taken over
  // before it is released.
  EXPECT_TRUE(set.Set(set.Data() + 0, set.DataSize()));  // from its own buffer
  EXPECT_EQ(Content(set), Content(c));
  // Null with a positive size and a negative size are refused and keep the old content. Null with
  // size 0, further down, is a valid empty content and releases the buffer.
  EXPECT_FALSE(set.Set(nullptr, 4));
  EXPECT_FALSE(set.Set(c.Data(), -1));
  EXPECT_EQ(Content(set), Content(c));
  EXPECT_TRUE(set.Set(nullptr, 0));
  EXPECT_EQ(set.Data(), nullptr);
  EXPECT_EQ(set.AllocatedSize(), 0);

  int32 capacity = c.AllocatedSize();
  // With false the data goes and the buffer stays for reuse; with true the buffer is released too.
  c.Clear(false);
  EXPECT_EQ(c.DataSize(), 0);
  EXPECT_EQ(c.AllocatedSize(), capacity);
  EXPECT_EQ(c.CountSTRING('name'), 0);
  c.Clear(true);
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_EQ(c.AllocatedSize(), 0);
}

TEST(DataContainerTest, StoringAnElementOfTheSameContainer) {
  // The source lies in the buffer that the store reallocates or shifts.
  DataContainer_t c;
  // 20 header bytes, a length word and 41 bytes of text with its NUL: 65 bytes, for which 128 are
  // allocated.
  c.SetSTRING('srce', "a text that is copied into another entry", 0);
  while (c.DataSize() + 80 <= c.AllocatedSize()) c.AddUINT32('fill', 0, -1);
  // The new entry needs 65 bytes more, 130 in all, which does not fit into 128. The argument
  // points into the old buffer, so that has to live until the text is copied.
  c.SetSTRING('copy', c.GetSTRING('srce', 0), 0);
  EXPECT_STREQ(c.GetSTRING('copy', 0), "a text that is copied into another entry");
  // Here the room suffices, but making place for the new first element moves the source back by 45
  // bytes, so copying from the old address after the move would read the wrong bytes. The first 0
  // is the length, the second the index.
  c.AddSTRING('srce', c.GetSTRING('srce', 0), 0, 0);  // inserted before itself
  EXPECT_STREQ(c.GetSTRING('srce', 0), "a text that is copied into another entry");
  EXPECT_STREQ(c.GetSTRING('srce', 1), "a text that is copied into another entry");
  EXPECT_TRUE(c.Validate());
}

TEST(DataContainerTest, SizesNearTheLimitAreRefusedWithoutReading) {
  AssertCollector asserts;
  DataContainer_t c;
  c.SetUINT32('keep', 1, 0);
  const Bytes before = Content(c);
  uint8 small[8] = {};
  // With 24 bytes for header and length word the total would be 2147483656, above the int32
  // maximum of 2147483647. The refusal must come before any byte of the source is read.
  c.SetBYTEARRAY('huge', small, 0x7FFFFFF0, 0);  // would read far past small[]
  c.AddItem('huge', 'blob', small, 0x7FFFFFFF, true, -1, false);
  EXPECT_EQ(Content(c), before);
  c.SetBYTEARRAY('neg_', small, -1, 0);
  EXPECT_EQ(Content(c), before);
  // The collector is not cleared in between, so this also shows that the two oversized calls were
  // refused without an assertion.
  EXPECT_EQ(asserts.count(), 1u);  // the negative size
}

// ---- Bytes from outside -----------------------------------------------------

struct Malformed {
  // Shown by SCOPED_TRACE, so that a failure names its case.
  const char* what;
  Bytes bytes;
};

// Byte strings that Set() takes over as they are but Validate() has to refuse. Most break a single
// rule, so a failing case points to the check concerned.
std::vector<Malformed> MalformedCases() {
  Bytes valid = Builder().header('good', 'UI32', 1, 4, 4).u32(1).b;
  // Puts a well-formed entry in front, so that the error is met only after the walk has moved on
  // from the first header.
  auto after_valid = [&](const Bytes& tail) {
    Bytes b = valid;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes deep_nested;
  {
    DataContainer_t inner;
    inner.SetUINT8('leaf', 1, 0);
    // Each pass wraps one more container around the last and adds a header and a length word, 24
    // bytes. The 21 bytes of the innermost grow to just 981, so it is the depth that gets this
    // refused and not the size.
    for (int i = 0; i < 40; i++) {
      DataContainer_t outer;
      outer.SetDTCN('nest', inner, 0);
      inner = outer;
    }
    deep_nested = Content(inner);
  }
  // Several cases look right only in 32-bit arithmetic. 0x40000001 elements of 4 bytes make
  // 0x100000004, which wraps to the stated data size of 4; 0x80000001 times 2 wraps to 2. A length
  // of 0xFFFFFFFC for an element starting at 8 ends at 4 after wrapping, back at its own length
  // word. The checks therefore need wider arithmetic or a comparison with the bytes left.
  return {
      {"truncated header", Builder().raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).b},
      {"header truncated after a valid entry", after_valid(Builder().u32('name').u32('UI32').u32(1).raw({4, 0, 0}).b)},
      {"data runs past the end", Builder().header('name', 'UI32', 2, 8, 4).u32(1).b},
      {"data size 0xFFFFFFFF", Builder().header('name', 'BY[]', 1, 0xFFFFFFFF, 0).u32(4).raw({1, 2, 3, 4}).b},
      {"data past the end after a valid entry", after_valid(Builder().header('name', '_STR', 1, 100, 0).u32(2).text("a", 2).b)},
      {"num_entries 0 fixed", Builder().header('name', 'UI32', 0, 4, 4).u32(1).b},
      {"num_entries 0 variable", Builder().header('name', 'BY[]', 0, 0, 0).b},
      {"fixed size does not multiply out", Builder().header('name', 'UI32', 2, 4, 4).u32(1).b},
      {"fixed size wraps in 32 bits", Builder().header('name', 'UI32', 0x40000001, 4, 4).u32(1).b},
      {"last claimed element 4 GB out", Builder().header('name', 'blob', 0x10000000, 16, 16).raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).b},
      {"fixed size of an unknown type wraps", Builder().header('name', 'blob', 0x80000001, 2, 2).raw({1, 2}).b},
      {"element length past the entry", Builder().header('name', 'BY[]', 1, 8, 0).u32(100).raw({1, 2, 3, 4}).header('next', 'UI32', 1, 4, 4).u32(9).b},
      {"element length wraps", Builder().header('name', 'BY[]', 2, 8, 0).u32(0).u32(0xFFFFFFFC).b},
      {"length word cut off", Builder().header('name', 'BY[]', 2, 6, 0).u32(0).raw({1, 0}).b},
      {"lengths short of data size", Builder().header('name', 'BY[]', 1, 12, 0).u32(4).raw({1, 2, 3, 4, 5, 6, 7, 8}).b},
      {"fewer elements than counted", Builder().header('name', 'BY[]', 3, 10, 0).u32(2).raw({1, 2}).u32(0).b},
      {"UI32 with element size 1", Builder().header('name', 'UI32', 1, 1, 1).raw({7}).b},
      {"RECT with element size 4", Builder().header('name', 'RECT', 1, 4, 4).u32(7).b},
      {"text as fixed elements", Builder().header('name', '_STR', 1, 3, 3).text("abc", 3).b},
      {"byte array as fixed elements", Builder().header('name', 'BY[]', 1, 2, 2).raw({1, 2}).b},
      {"text without NUL", Builder().header('name', '_STR', 1, 7, 0).u32(3).text("abc", 3).b},
      {"text of length 0", Builder().header('name', '_STR', 1, 4, 0).u32(0).b},
      {"nested container malformed", Builder().header('name', 'DTCN', 1, 14, 0).u32(10).raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).b},
      {"nested containers too deep", deep_nested},
  };
}

// Every lookup, getter and change on malformed bytes stays inside the buffer
// (AddressSanitizer builds check each read).
// Nested containers are walked a few levels down: deeper levels have the
// same shape, and walking all forty of the deepest case costs seconds per
// level under the sanitizers.
void WalkEverything(DataContainer_t& c, int depth = 0) {
  // The names the malformed cases use for their outer entries, and 'none', which is in no case.
  const uint32 names[] = {'name', 'good', 'next', 'nest', 'none'};
  const uint32 types[] = {'UI32', 'UI16', '_UI8', '_I32', '__I8', 'BOOL', '_STR', 'BY[]', 'DTCN', 'RECT', 'blob'};
  // Volatile, so that the compiler cannot drop the reads whose only purpose is to touch each byte.
  volatile uint32 sink = 0;
  // Only elements the counts claim exist: a missing one is merely reported
  // (once per buffer, below), and each report dumps the whole buffer.
  for (uint32 name : names) {
    for (uint32 type : types) {
      int32 count = c.CountItems(name, type);
      EXPECT_GE(count, 0);
      // Probes the first elements, one far behind them and the last one the header claims, which
      // with a false count can lie far beyond the buffer.
      for (int32 index : {0, 1, 2, 1000, count - 1}) {
        if (index >= count) continue;
        int32 size = -1;
        const uint8* p = c.FindItem(name, type, index, &size);
        EXPECT_GE(size, 0);
        // Null is an acceptable answer for an element that does not fit. A pointer, however,
        // promises that its whole size lies inside the buffer, which the checks and the reads
        // below test.
        if (p != nullptr) {
          EXPECT_GE(p, c.Data());
          EXPECT_LE(p + size, c.Data() + c.DataSize());
          for (int32 i = 0; i < size; i++) sink = sink + p[i];
        }
      }
    }
    if (c.CountUINT32(name) > 0) sink = sink + c.GetUINT32(name, 0);
    if (c.CountRECT(name) > 0) sink = sink + (uint32)c.GetRECT(name, 0).bottom;
    if (c.CountBOOL(name) > 0) sink = sink + c.GetBOOL(name, 0);
    if (c.CountSTRING(name) > 0) {
      const char* text = c.GetSTRING(name, 0);
      // strlen stops only at a NUL, so it would run out of the element if GetSTRING handed out a
      // text without one.
      if (text != nullptr) sink = sink + (uint32)std::strlen(text);
    }
    if (c.CountBYTEARRAY(name) > 0) {
      int32 size = 0;
      const uint8* bytes = c.GetBYTEARRAY(name, size, 0);
      for (int32 i = 0; bytes != nullptr && i < size; i++) sink = sink + bytes[i];
    }
    DataContainer_t nested;
    // Depth counts from 0 at the outermost container, so at most five levels are walked.
    if (depth < 4 && c.CountDTCN(name) > 0 && c.GetDTCN(name, nested, 0)) WalkEverything(nested, depth + 1);
  }
  // Changes: on a copy per operation, so each starts from the malformed bytes.
  for (int op = 0; op < 8; op++) {
    DataContainer_t d(c);
    // Index 1 makes an operation pass over the first element, whose length may be false, before it
    // reaches its place. The last removal takes the whole entry, and the final Set adds a new one
    // behind whatever is there.
    switch (op) {
      case 0: d.SetUINT32('name', 5, 0); break;
      case 1: d.AddUINT32('name', 5, 1); break;
      case 2: d.SetBYTEARRAY('name', "xy", 2, 1); break;
      case 3: d.AddSTRING('name', "xy", 0, 1); break;
      case 4: d.RemoveItem('name', 'BY[]', 1); break;
      case 5: d.RemoveItem('name', 'UI32', 1); break;
      case 6: d.RemoveItem('name', '_STR', -1); break;
      case 7: d.SetUINT8('new_', 1, -1); break;
    }
    // What a change makes of malformed bytes is left open; the used size must merely stay within
    // the allocation.
    EXPECT_LE(d.DataSize(), d.AllocatedSize());
  }
}

TEST(DataContainerTest, ValidateRefusesMalformedBytesAndLookupsStayInside) {
  AssertCollector asserts;  // missing elements are reported; that is all
  for (const Malformed& m : MalformedCases()) {
    SCOPED_TRACE(m.what);
    DataContainer_t c;
    // Set() copies without judging the content. Checking is left to a separate Validate(), so
    // lookups have to cope with unchecked bytes.
    ASSERT_TRUE(c.Set(m.bytes.data(), (int32)m.bytes.size()));
    EXPECT_EQ(Content(c), m.bytes);  // taken as they are
    EXPECT_FALSE(c.Validate());
    WalkEverything(c);
    // Drops the reports from the walk, so that the count below covers just the one lookup.
    asserts.clear();
    EXPECT_EQ(c.FindItem('none', 'UI32', 0), nullptr);  // the report dumps the malformed buffer
    EXPECT_EQ(asserts.count(), 1u);
  }
}

TEST(DataContainerTest, ValidateAcceptsWellFormedBytes) {
  // One entry for each typed family, so a check that is too strict for one type shows up here.
  DataContainer_t all;
  all.SetUINT32('a', 1, 0);
  all.SetUINT16('b', 1, 0);
  all.SetUINT8('c', 1, 0);
  all.SetINT32('d', 1, 0);
  all.SetINT8('e', 1, 0);
  all.SetBOOL('f', true, 0);
  // Valid because the null text is stored with its NUL, length 1; a text of length 0 is among the
  // malformed cases.
  all.SetSTRING('g', nullptr, 0);
  all.AddSTRING('g', "text", 0, -1);
  all.SetBYTEARRAY('h', "", 0, 0);
  all.SetRECT('i', Rect_t{1, 2, 3, 4}, 0);
  DataContainer_t nested;
  nested.SetSTRING('in', "side", 0);
  all.SetDTCN('j', nested, 0);
  // An empty nested container is valid as well, although it holds no header at all.
  all.InsertDTCN('j', DataContainer_t(), 0);

  DataContainer_t five_deep;
  five_deep.SetUINT8('leaf', 1, 0);
  // Five containers around the innermost are accepted and forty are refused, so the depth limit
  // lies somewhere between.
  for (int i = 0; i < 5; i++) {
    DataContainer_t outer;
    outer.SetDTCN('nest', five_deep, 0);
    five_deep = outer;
  }

  // No bytes at all are well-formed. For an unknown type the layout alone is checked: three
  // elements of 3 bytes make 9, and 4 + 1 + 4 makes 9 for the two variable ones.
  const std::vector<Bytes> cases = {
      Bytes(),
      Content(all),
      Content(five_deep),
      Builder().header('abcd', 'UI32', 1, 4, 4).u32(5).b,
      Builder().header('any_', 'blob', 3, 9, 3).raw({1, 2, 3, 4, 5, 6, 7, 8, 9}).b,  // unknown fixed type
      Builder().header('any_', 'vary', 2, 9, 0).u32(1).raw({1}).u32(0).b,             // unknown variable type
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    DataContainer_t c;
    ASSERT_TRUE(c.Set(cases[i].data(), (int32)cases[i].size()));
    EXPECT_TRUE(c.Validate());
  }
}

TEST(DataContainerTest, WalkEndsAtAHeaderThatRunsPastTheEnd) {
  AssertCollector asserts;
  // A valid entry, then one whose data runs past the end, then (unreachable)
  // bytes that look like a third entry.
  Bytes bytes = Builder()
                    .header('good', 'UI32', 1, 4, 4).u32(1)
                    .header('long', 'BY[]', 1, 200, 0).u32(3).raw({1, 2, 3})
                    .header('late', 'UI32', 1, 4, 4).u32(2)
                    .b;
  DataContainer_t c;
  c.Set(bytes.data(), (int32)bytes.size());
  EXPECT_EQ(c.FindNameHeader('good', 'UI32'), 0);
  // The data of 'long' begins at 44 and claims 200 bytes, but the buffer ends at 75, so the entry
  // counts as absent.
  EXPECT_EQ(c.FindNameHeader('long', 'BY[]'), -1);
  // Without a believable size there is no telling where the next header starts, so the walk ends
  // here and does not search on for 'late'.
  EXPECT_EQ(c.FindNameHeader('late', 'UI32'), -1);
  EXPECT_EQ(c.CountBYTEARRAY('long'), 0);
  EXPECT_EQ(c.GetUINT32('good', 0), 1u);
  EXPECT_TRUE(asserts.texts().empty());

  // An element running past its entry is not found, and not reported as
  // missing either: nothing beyond the entry is read.
  Bytes element_past = Builder()
                           .header('name', 'BY[]', 2, 8, 0).u32(0).u32(50)
                           .header('next', 'UI32', 1, 4, 4).u32(9)
                           .b;
  c.Set(element_past.data(), (int32)element_past.size());
  int32 size = -1;
  // The second element claims 50 bytes where its entry has none left. The entry itself is in
  // order, so this is a false length and not a missing index.
  EXPECT_EQ(c.FindItem('name', 'BY[]', 1, &size), nullptr);
  EXPECT_EQ(size, 0);
  // The walk goes by the data size in the header, 20 + 8 = 28, and not by the element lengths, so
  // a false length does not hide the entries behind it.
  EXPECT_EQ(c.GetUINT32('next', 0), 9u);
  EXPECT_TRUE(asserts.texts().empty());
}

}  // namespace
