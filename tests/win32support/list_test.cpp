// Growable pointer lists: growth by blocks, positions after insertion and
// removal, the assertion texts of misuse (and that misuse changes nothing),
// and what an owning list deletes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "win32support/list.h"

namespace {

using testenv::AssertCollector;

// Shows the array bookkeeping that the list keeps to itself.
template <class T>
class ProbeList : public List_t<T> {
 public:
  // Passes the block size on unchanged, so a value of 0 reaches the list's own check in the
  // constructor.
  explicit ProbeList(int32 items_per_block) : List_t<T>(items_per_block) {}
  int32 Allocated() const { return this->m_num_allocated; }
  // The raw array lets a test tell a newly allocated array from one changed in place; it is null
  // until the first item has been added.
  T** Items() const { return this->m_items; }
};

// Items are addresses of elements of v, so a test tells them apart by identity and not by value:
// all the ints are 0. Indexes given to p must stay below 40.
class ListTest : public ::testing::Test {
 protected:
  int v[40] = {};
  int* p(int i) { return &v[i]; }
  // The list's pointers as indexes into v (-1 for NULL).
  std::vector<int> Contents(const List_t<int>& list) {
    std::vector<int> out;
    for (int32 i = 0; i < list.CountItems(); i++) {
      int* item = list.ItemAt(i);
      // The subtraction is defined only for pointers into v, so null is sorted out first and shown
      // as -1.
      out.push_back(item == nullptr ? -1 : (int)(item - v));
    }
    return out;
  }
  void Fill(List_t<int>& list, int count) {
    // On an empty list this makes the position equal to the index into v, which the expected
    // contents below rely on.
    for (int i = 0; i < count; i++) list.AddItem(p(i));
  }
};

TEST_F(ListTest, NewListHasNoArrayAndFirstItemAllocatesOneBlock) {
  ProbeList<int> list(8);
  EXPECT_EQ(list.CountItems(), 0);
  EXPECT_EQ(list.FirstItem(), nullptr);
  EXPECT_EQ(list.LastItem(), nullptr);
  EXPECT_EQ(list.Items(), nullptr);
  EXPECT_EQ(list.Allocated(), 0);
  list.AddItem(p(0));
  // One item takes a whole block: 8 slots for a count of 1.
  EXPECT_EQ(list.Allocated(), 8);
  EXPECT_EQ(list.FirstItem(), p(0));
  EXPECT_EQ(list.LastItem(), p(0));
}

TEST_F(ListTest, GrowsByExactlyOneBlockAndNeverShrinks) {
  ProbeList<int> list(8);
  Fill(list, 8);
  // Taken while all 8 slots are in use, so the next item needs a larger array. The changed address
  // below means that a pointer to the array does not survive an add.
  int** before = list.Items();
  EXPECT_EQ(list.Allocated(), 8);
  list += p(8);
  EXPECT_EQ(list.Allocated(), 16);
  EXPECT_NE(list.Items(), before);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  while (list.CountItems() > 0) list.RemoveLastItem();
  // Removing items lowers the count alone; the 16 slots and their array stay ready for later
  // additions.
  EXPECT_EQ(list.Allocated(), 16);
  EXPECT_NE(list.Items(), nullptr);

  // Arithmetic, not doubling: with 3 per block the slots go 3, 6, 9, 12.
  ProbeList<int> small(3);
  std::vector<int> seen;
  for (int i = 0; i < 12; i++) {
    small.AddItem(p(i));
    // Notes the slot count when it differs from the last one seen, which with 3 per block happens
    // at items 1, 4, 7 and 10.
    if (seen.empty() || seen.back() != small.Allocated()) seen.push_back(small.Allocated());
  }
  EXPECT_EQ(seen, (std::vector<int>{3, 6, 9, 12}));
}

TEST_F(ListTest, InsertAtEndAppendsAndPrependOnFullListGrows) {
  ProbeList<int> list(4);
  Fill(list, 3);
  // An insertion index equal to the count is valid and appends. Here it fills the fourth of 4
  // slots, so nothing grows yet.
  list.InsertItem(p(9), list.CountItems());
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2, 9}));
  EXPECT_EQ(list.Allocated(), 4);
  list.PrependItem(p(7));  // full: grows and leaves slot 0 for the new item
  EXPECT_EQ(list.Allocated(), 8);
  EXPECT_EQ(Contents(list), (std::vector<int>{7, 0, 1, 2, 9}));
  // Five of 8 slots are in use; the items at positions 2 to 4 move up to 3 to 5 before the new
  // pointer is written.
  list.InsertItem(p(5), 2);  // not full: block move inside the array
  EXPECT_EQ(Contents(list), (std::vector<int>{7, 0, 5, 1, 2, 9}));

  ProbeList<int> grow_mid(4);
  Fill(grow_mid, 4);
  grow_mid.InsertItem(p(9), 2);  // full: copied around the free slot
  EXPECT_EQ(Contents(grow_mid), (std::vector<int>{0, 1, 9, 2, 3}));
}

TEST_F(ListTest, RemovalAtBothEndsAndByIndex) {
  List_t<int> list(8);
  Fill(list, 3);
  // Removal hands back the pointer that was in the slot, and the items behind it move down by one.
  EXPECT_EQ(list.RemoveItemAt(0), p(0));
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 2}));

  List_t<int> other(8);
  Fill(other, 3);
  EXPECT_EQ(other.RemoveLastItem(), p(2));
  EXPECT_EQ(Contents(other), (std::vector<int>{0, 1}));
  EXPECT_EQ(other.RemoveFirstItem(), p(0));
  EXPECT_EQ(Contents(other), (std::vector<int>{1}));

  List_t<int> mid(8);
  Fill(mid, 5);
  EXPECT_EQ(mid.RemoveItemAt(2), p(2));
  EXPECT_EQ(Contents(mid), (std::vector<int>{0, 1, 3, 4}));
}

TEST_F(ListTest, RemoveItemTakesTheFirstSlotHoldingThePointer) {
  AssertCollector asserts;
  List_t<int> list(8);
  list.AddItem(p(0));
  list.AddItem(p(5));
  list.AddItem(p(1));
  list -= p(5);
  list.AddItem(p(5));
  // The removal by -= left [0, 1] and the append made it [0, 1, 5], so this puts an equal pointer
  // in front of the existing one. RemoveItem must then take position 1 and leave position 3.
  list.InsertItem(p(5), 1);  // [0, 5, 1, 5]
  list.RemoveItem(p(5));
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 5}));
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ListTest, AbsentPointerIsReportedByRemoveItemOnlyAndChangesNothing) {
  AssertCollector asserts;
  List_t<int> list(8);
  Fill(list, 3);
  list.RemoveItem(p(9));
  // RemoveItem treats an absent pointer as the caller's error, while RemoveItemIfPresent below
  // answers the same case with a silent null.
  EXPECT_EQ(asserts.texts(), (std::vector<std::string>{"Invalid item pointer passed to List_t<T>::RemoveItem"}));
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));

  asserts.clear();
  EXPECT_EQ(list.RemoveItemIfPresent(p(9)), nullptr);
  EXPECT_TRUE(asserts.texts().empty());
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list.RemoveItemIfPresent(p(1)), p(1));
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 2}));
}

TEST_F(ListTest, IndexOfItemAndReplaceItem) {
  List_t<int> list(8);
  Fill(list, 3);
  EXPECT_EQ(list.IndexOfItem(p(9)), -1);
  // Only the 3 counted items are searched: the 5 unused slots of the block must not match a null.
  EXPECT_EQ(list.IndexOfItem(nullptr), -1);
  list.AddItem(nullptr);
  list.AddItem(p(2));
  list.AddItem(nullptr);
  // Null is an ordinary item once stored. The list is [0, 1, 2, null, 2, null], and the search
  // reports the first match: 3 for null, 2 for p(2).
  EXPECT_EQ(list.IndexOfItem(nullptr), 3);
  EXPECT_EQ(list.IndexOfItem(p(2)), 2);

  List_t<int> abc(8);
  Fill(abc, 3);
  EXPECT_EQ(abc.ReplaceItem(1, p(9)), p(1));
  EXPECT_EQ(Contents(abc), (std::vector<int>{0, 9, 2}));
  // The index operator yields the item itself and not the stored pointer, so its address is what
  // ReplaceItem put there.
  EXPECT_EQ(&abc[1], p(9));
}

TEST_F(ListTest, IndexOutOfRangeIsReportedAndReadsNothing) {
  AssertCollector asserts;
  ProbeList<int> empty(8);
  // The last position of an empty list is 0 - 1 = -1, which fails the lower bound. The first
  // position is 0, which fails the upper bound, hence the different text below.
  EXPECT_EQ(empty.RemoveLastItem(), nullptr);
  EXPECT_EQ(asserts.texts(), (std::vector<std::string>{"index >= 0"}));
  asserts.clear();
  EXPECT_EQ(empty.RemoveFirstItem(), nullptr);
  EXPECT_EQ(asserts.texts(), (std::vector<std::string>{"index < m_num_items"}));
  EXPECT_EQ(empty.CountItems(), 0);

  struct Case {
    const char* what;
    int32 index;
    const char* text;
  };
  const Case cases[] = {{"negative", -1, "index >= 0"}, {"one past", 3, "index < m_num_items"},
                        {"far past", 1000, "index < m_num_items"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    List_t<int> list(8);
    Fill(list, 3);
    asserts.clear();
    EXPECT_EQ(list.ItemAt(c.index), nullptr);
    EXPECT_EQ(list.RemoveItemAt(c.index), nullptr);
    EXPECT_EQ(list.ReplaceItem(c.index, p(9)), nullptr);
    // One text from each of the three calls: a bad index is reported once per call and answered
    // with null.
    EXPECT_EQ(asserts.texts(), (std::vector<std::string>(3, c.text)));
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));
  }

  // An insertion index outside 0 .. count writes nothing.
  List_t<int> list(2);
  Fill(list, 2);
  asserts.clear();
  // With 2 items the valid insertion positions are 0 to 2, so 3 is the first one beyond. The list
  // is also full, so the refusal must hold where an insertion would otherwise grow the array.
  list.InsertItem(p(9), 3);
  list.InsertItem(p(9), -1);
  EXPECT_EQ(asserts.count(), 2u);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1}));
}

TEST_F(ListTest, BlockSizeOfZeroIsReportedAndTheListStaysEmpty) {
  AssertCollector asserts;
  // The constructor reports the bad size but the object still exists, so AddItem has to check
  // again. Its text names the member instead of the parameter, which shows which of the two checks
  // spoke.
  ProbeList<int> list(0);
  EXPECT_EQ(asserts.texts(), (std::vector<std::string>{"items_per_block > 0"}));
  asserts.clear();
  list.AddItem(p(0));
  EXPECT_EQ(asserts.texts(), (std::vector<std::string>{"m_items_per_block > 0"}));
  EXPECT_EQ(list.CountItems(), 0);
  EXPECT_EQ(list.Allocated(), 0);
  EXPECT_EQ(list.Items(), nullptr);
}

// ---- Ownership -----------------------------------------------------------

struct Tracked {
  explicit Tracked(std::vector<int>* log, int id) : log(log), id(id) {}
  // Virtual because the list deletes through a Tracked pointer. The log must outlive the items, so
  // the tests declare it before the list.
  virtual ~Tracked() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};
struct TrackedDerived : Tracked {
  TrackedDerived(std::vector<int>* log, int id, std::vector<int>* derived_log)
      : Tracked(log, id), derived_log(derived_log) {}
  // Runs before the base destructor, so a derived object deleted properly leaves its id in both
  // logs.
  ~TrackedDerived() override { derived_log->push_back(id); }
  std::vector<int>* derived_log;
};

TEST(OwningListTest, DeletesRemainingItemsInPositionOrderSkippingNull) {
  std::vector<int> deleted;
  std::vector<int> derived_deleted;
  Tracked* removed = nullptr;
  {
    // A block size of 2 makes the list grow while it owns items; moving them to a larger array
    // must not delete them.
    OwningList_t<Tracked> list(2);
    list.AddItem(new Tracked(&deleted, 1));
    list.AddItem(nullptr);
    list.AddItem(new TrackedDerived(&deleted, 2, &derived_deleted));
    list.AddItem(new Tracked(&deleted, 3));
    removed = new Tracked(&deleted, 4);
    // The list becomes [1, 4, null, 2, 3]. Taking item 4 out again ends the list's ownership of
    // it.
    list.InsertItem(removed, 1);
    EXPECT_EQ(list.RemoveItemAt(1), removed);  // now the caller's
    EXPECT_TRUE(deleted.empty());
  }
  EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(derived_deleted, (std::vector<int>{2}));  // through the virtual destructor
  // The list no longer holds this item, so it has to be deleted here; its id is then the last in
  // the log.
  delete removed;
  EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3, 4}));
}

TEST(OwningListTest, DeleteAllItemsEmptiesTheListForReuse) {
  std::vector<int> deleted;
  {
    OwningList_t<Tracked> list(2);
    list.AddItem(new Tracked(&deleted, 1));
    list.AddItem(nullptr);
    list.AddItem(new Tracked(&deleted, 2));
    list.DeleteAllItems();
    EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
    // The count must drop to 0 together with the deletion, or the destructor would delete the same
    // pointers again.
    EXPECT_EQ(list.CountItems(), 0);
    list.AddItem(new Tracked(&deleted, 3));
    EXPECT_EQ(list.CountItems(), 1);
  }
  // The destructor deletes only what came after: nothing twice.
  EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
}

TEST(OwningListTest, PlainListLeavesItemsAlive) {
  std::vector<int> deleted;
  Tracked a(&deleted, 1);
  Tracked b(&deleted, 2);
  {
    // The items live on the stack, so a list that deleted them here would free memory that did not
    // come from new.
    List_t<Tracked> list(8);
    list.AddItem(&a);
    list.AddItem(&b);
  }
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(a.id, 1);
}

TEST(OwningListTest, TextsAreFreedAsArrays) {
  // Run under AddressSanitizer this catches a mismatched free of new[] texts.
  OwningList_t<char> texts(8);
  for (const char* word : {"alpha", "beta", ""}) {
    // One byte more for the terminating NUL, so the empty word still gets an array of 1 byte.
    char* copy = new char[std::strlen(word) + 1];
    std::strcpy(copy, word);
    texts.AddItem(copy);
  }
  texts.AddItem(nullptr);
  EXPECT_STREQ(texts.ItemAt(1), "beta");
}

}  // namespace
