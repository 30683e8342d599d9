// Sorted lists: the binary searches by Diff and the insertion positions they
// give, their reports on a list out of order, and the stable insertion sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "win32support/list.h"

namespace {

using testenv::AssertCollector;

// Diff is negative when the item belongs before the criteria, zero on a match and positive after
// it. It is a plain subtraction, so keys and criteria must lie close enough together not to
// overflow int32. The tag takes no part in it and tells items with equal keys apart.
struct Keyed {
  int32 key;
  char tag;
  int32 Diff(int32 criteria) const { return key - criteria; }
};

// The sign of strcmp serves directly as the Diff result. Only the pointer is held, so the text
// must outlive the item.
struct Named {
  const char* name;
  int32 Diff(const char* criteria) const { return std::strcmp(name, criteria); }
};

std::vector<int32> Keys(const List_t<Keyed>& list) {
  std::vector<int32> out;
  for (int32 i = 0; i < list.CountItems(); i++) out.push_back(list.ItemAt(i)->key);
  return out;
}

TEST(SortedListTest, EmptyListFindsNothingAndInsertsAtZero) {
  List_t<Keyed> list(8);
  // A start value other than 0 shows that the search writes the index even when the list is empty.
  int32 index = 77;
  EXPECT_EQ(list.FindSortedPosition(5, index), nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.FindSortedItem(5), nullptr);
}

TEST(SortedListTest, PositionsForKeysTenTwentyThirty) {
  AssertCollector asserts;
  // On a hit, index is the position of the match; on a miss, it is where the criteria must be
  // inserted to keep the order.
  struct Case {
    int32 criteria;
    bool found;
    int32 index;
  };
  // 15 misses with index 1, between 10 and 20; 35 misses with index 3, which equals the item count
  // and so means appending.
  const Case cases[] = {{10, true, 0}, {20, true, 1}, {30, true, 2}, {5, false, 0},
                        {15, false, 1}, {25, false, 2}, {35, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    Keyed items[3] = {{10, 'a'}, {20, 'b'}, {30, 'c'}};
    // Each case gets its own list, because a miss inserts a fourth item further down.
    List_t<Keyed> list(8);
    for (Keyed& k : items) list.AddItem(&k);
    int32 index = -5;
    Keyed* hit = list.FindSortedPosition(c.criteria, index);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(hit, c.found ? &items[c.index] : nullptr);
    EXPECT_EQ(list.FindSortedItem(c.criteria), hit);
    if (!c.found) {
      Keyed fresh = {c.criteria, 'n'};
      list.InsertItem(&fresh, index);
      std::vector<int32> keys = Keys(list);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      EXPECT_EQ(list.FindSortedItem(c.criteria), &fresh);
    }
  }

  // A single item.
  const Case single[] = {{10, true, 0}, {9, false, 0}, {11, false, 1}};
  // With one item there are just two insertion positions: 9 goes before it at 0, 11 after it at 1.
  for (const Case& c : single) {
    SCOPED_TRACE(c.criteria);
    Keyed only = {10, 'x'};
    List_t<Keyed> list(8);
    list.AddItem(&only);
    int32 index = -5;
    EXPECT_EQ(list.FindSortedPosition(c.criteria, index), c.found ? &only : nullptr);
    EXPECT_EQ(index, c.index);
  }
  // Searching an ordered list must not raise the out-of-order reports.
  EXPECT_TRUE(asserts.texts().empty());
}

// Building a list by inserting at the found positions keeps it in order, and
// every key is found again, for lists of many lengths.
TEST(SortedListTest, InsertingAtFoundPositionsKeepsOrder) {
  AssertCollector asserts;
  // The fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int length : {1, 2, 3, 4, 7, 8, 9, 31, 100}) {
    SCOPED_TRACE(length);
    // The storage gets its full size up front: the list holds pointers into it, and a growing
    // vector would move the items away from under them.
    std::vector<Keyed> storage(length);
    List_t<Keyed> list(8);
    for (int i = 0; i < length; i++) {
      int32 key;
      int32 index;
      // The loop ends on a miss, and that last search leaves in index the insertion position for
      // exactly this key. At most 100 of the 1000 possible keys are in use, so a free one always
      // turns up.
      do key = (int32)(random() % 1000);
      while (list.FindSortedPosition(key, index) != nullptr);  // the owner refuses duplicates
      storage[i] = {key, 'k'};
      list.InsertItem(&storage[i], index);
    }
    std::vector<int32> keys = Keys(list);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (int i = 0; i < length; i++) {
      int32 index = -1;
      EXPECT_EQ(list.FindSortedPosition(storage[i].key, index), &storage[i]);
      EXPECT_EQ(list.ItemAt(index), &storage[i]);
      EXPECT_EQ(list.FindSortedItem(storage[i].key), &storage[i]);
    }
  }
  EXPECT_TRUE(asserts.texts().empty());
}

TEST(SortedListTest, TextKeysCompareByteWise) {
  Named items[] = {{"Alpha"}, {"Beta"}, {"alpha"}};  // 'A' < 'B' < 'a'
  List_t<Named> list(8);
  for (Named& n : items) list.AddItem(&n);
  int32 index = -1;
  EXPECT_EQ(list.FindSortedPosition("Beta", index), &items[1]);
  EXPECT_EQ(index, 1);
  // "Bz" sorts after "Beta" because 'z' is greater than 'e', and before "alpha", hence position 2.
  EXPECT_EQ(list.FindSortedPosition("Bz", index), nullptr);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(list.FindSortedItem("alpha"), &items[2]);
  EXPECT_EQ(list.FindSortedItem("ALPHA"), nullptr);
}

TEST(SortedListTest, ListOutOfOrderIsReportedAndResultStaysInRange) {
  AssertCollector asserts;
  Keyed items[] = {{30, 'a'}, {20, 'b'}, {10, 'c'}};
  List_t<Keyed> list(8);
  for (Keyed& k : items) list.AddItem(&k);
  for (int32 criteria : {5, 10, 15, 20, 25, 30, 35}) {
    int32 index = -5;
    // Whether an item is found in a descending list is left open; only the index has to stay
    // between 0 and the count, so that it remains usable for an insertion.
    list.FindSortedPosition(criteria, index);
    EXPECT_GE(index, 0);
    EXPECT_LE(index, list.CountItems());
    list.FindSortedItem(criteria);
  }
  // At least one of the searches must report the disorder, not each of them.
  ASSERT_FALSE(asserts.texts().empty());
  // The texts are the asserted conditions word for word, so renaming a variable in the search
  // means changing them here too.
  for (const std::string& text : asserts.texts())
    EXPECT_TRUE(text == "m_items[search_min]->Diff(search_criteria) <= diff" ||
                text == "m_items[search_max]->Diff(search_criteria) >= diff")
        << text;
}

// The transmit tests are re-sorted with a free predicate of this shape.
bool GoesBeforeByKey(const Keyed* a, const Keyed* b) { return a->key < b->key; }

// Writes key and tag of each item followed by a space, leaving out a blank tag. The result
// therefore ends in a space, as in "1a 1b 2 3 ".
std::string Tags(const List_t<Keyed>& list) {
  std::string out;
  for (int32 i = 0; i < list.CountItems(); i++) {
    out += std::to_string(list.ItemAt(i)->key);
    if (list.ItemAt(i)->tag != ' ') out += list.ItemAt(i)->tag;
    out += ' ';
  }
  return out;
}

TEST(SortedListTest, SortIsStableAndReverseSortReversesTies) {
  // The two items with key 1 carry the tags a and b in list order, which makes the treatment of
  // ties visible.
  Keyed items[] = {{3, ' '}, {1, 'a'}, {2, ' '}, {1, 'b'}};
  List_t<Keyed> forward(8);
  List_t<Keyed> backward(8);
  for (Keyed& k : items) {
    forward.AddItem(&k);
    backward.AddItem(&k);
  }
  forward.Sort(GoesBeforeByKey);
  EXPECT_EQ(Tags(forward), "1a 1b 2 3 ");
  // The reversed sort gives the exact mirror image of the stable order, so 1b comes before 1a.
  backward.SortItems(true, GoesBeforeByKey);
  EXPECT_EQ(Tags(backward), "3 2 1b 1a ");

  // A function object works as well.
  List_t<Keyed> by_lambda(8);
  for (Keyed& k : items) by_lambda.AddItem(&k);
  // A descending predicate is not the same as the reversed sort: the order is still stable, and 1a
  // stays before 1b.
  by_lambda.Sort([](Keyed* a, Keyed* b) { return a->key > b->key; });
  EXPECT_EQ(Tags(by_lambda), "3 2 1a 1b ");
}

TEST(SortedListTest, SortOfOrderedListMovesNothingAndComparesLinearly) {
  std::vector<Keyed> items;
  // Three neighbours at a time share a key, so the list is ordered but full of ties, which must
  // not be swapped.
  for (int i = 0; i < 50; i++) items.push_back({i / 3, (char)('a' + i % 3)});
  List_t<Keyed> list(8);
  for (Keyed& k : items) list.AddItem(&k);
  int comparisons = 0;
  // The counter is captured by reference, so it counts even if the sort works on a copy of the
  // predicate.
  list.Sort([&](const Keyed* a, const Keyed* b) {
    comparisons++;
    return a->key < b->key;
  });
  for (int i = 0; i < 50; i++) EXPECT_EQ(list.ItemAt(i), &items[i]);
  // 50 items have 49 neighbouring pairs, and each pair is compared once.
  EXPECT_EQ(comparisons, 49);

  List_t<Keyed> tiny(8);
  tiny.Sort(GoesBeforeByKey);  // empty and single lists are left alone
  tiny.AddItem(&items[0]);
  tiny.SortItems(true, GoesBeforeByKey);
  EXPECT_EQ(tiny.ItemAt(0), &items[0]);
}

TEST(SortedListTest, SortMatchesStableSortOnRandomInput) {
  std::mt19937 random(99);
  for (int round = 0; round < 20; round++) {
    int n = 1 + (int)(random() % 40);
    std::vector<Keyed> items;
    // Only six different keys for up to 40 items make ties frequent. The index fits into a char
    // because it stays below 40.
    for (int i = 0; i < n; i++) items.push_back({(int32)(random() % 6), (char)i});
    List_t<Keyed> list(8);
    std::vector<Keyed*> expected;
    // Pointers are taken only after the vector is filled, since push_back may move its elements.
    for (Keyed& k : items) {
      list.AddItem(&k);
      expected.push_back(&k);
    }
    std::stable_sort(expected.begin(), expected.end(), GoesBeforeByKey);
    list.Sort(GoesBeforeByKey);
    for (int i = 0; i < n; i++) EXPECT_EQ(list.ItemAt(i), expected[i]);

    // Reverse: descending, ties in reverse of their earlier order.
    List_t<Keyed> reversed(8);
    for (Keyed& k : items) reversed.AddItem(&k);
    reversed.SortItems(true, GoesBeforeByKey);
    std::vector<Keyed*> expected_reverse(expected.rbegin(), expected.rend());
    for (int i = 0; i < n; i++) EXPECT_EQ(reversed.ItemAt(i), expected_reverse[i]);
  }
}

}  // namespace
