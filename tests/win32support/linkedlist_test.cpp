// Intrusive linked lists: linking at both ends and in the middle, the cached
// position and the walk that ItemAt chooses, misuse reports, ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "win32support/list.h"

namespace {

using testenv::AssertCollector;

// The node base is deliberately not the first base of the element.
struct Payload {
  int id = 0;
  virtual ~Payload() {}
};
// With Payload in front, the node base need not share the element's address, so the list has to
// convert between the two with a real cast instead of reusing the raw pointer.
struct Elem : Payload, LinkedListNode_t<Elem> {
  // The setters change one link of one element and leave the neighbour's matching link alone,
  // which lets a test cut a single direction of travel.
  explicit Elem(int i) { id = i; }
  // Lets a test break a link to prove which way a walk went.
  void SetNext(Elem* e) { m_next = e; }
  void SetPrev(Elem* e) { m_prev = e; }
};

class LinkedListTest : public ::testing::Test {
 protected:
  // Owns the elements; the lists only point at them. After MakeList the slot number, the id and
  // the starting position are the same number, which the expected values rely on.
  std::vector<std::unique_ptr<Elem>> pool;
  // Stands outside the lists. A broken link points here, so a walk that takes it lands on an
  // element that matches no expected pointer.
  Elem decoy{-99};

  Elem* e(int i) { return pool[i].get(); }
  // Expects an empty list. Clearing the pool destroys the elements of the previous call, so a list
  // filled earlier must not be walked or searched afterwards.
  void MakeList(LinkedList_t<Elem>& list, int count) {
    pool.clear();
    for (int i = 0; i < count; i++) {
      pool.push_back(std::make_unique<Elem>(i));
      list.AddTail(e(i));
    }
  }
  // Walks the links, checking them against the counts, ends and cache, and
  // returns the ids in order.
  std::vector<int> Check(LinkedList_t<Elem>& list) {
    std::vector<int> ids;
    std::vector<Elem*> order;
    Elem* prev = nullptr;
    // The bound ends the loop if the links form a cycle; the count comparison below then fails
    // instead of the test hanging.
    for (Elem* cur = list.Head(); cur != nullptr && ids.size() <= 1000; cur = cur->Next()) {
      EXPECT_EQ(cur->Prev(), prev);
      ids.push_back(cur->id);
      order.push_back(cur);
      prev = cur;
    }
    EXPECT_EQ(list.Tail(), prev);
    EXPECT_EQ((int)ids.size(), list.CountItems());
    EXPECT_EQ(list.Head() == nullptr, list.CountItems() == 0);
    // -1 means nothing is cached. Otherwise the position must be an inner one, from 1 to count -
    // 2, because both ends are reachable without a cache.
    int32 cached = list.CachedIndex();
    if (cached != -1) {
      EXPECT_GE(cached, 1);
      EXPECT_LE(cached, list.CountItems() - 2);
      // A failed EXPECT does not stop the function, so the range is tested again before it indexes
      // order.
      if (cached >= 1 && cached < (int32)order.size()) {
        // Looking up the cached position leaves the cache where it was, so callers can still
        // compare CachedIndex() after Check.
        EXPECT_EQ(list.ItemAt(cached), order[cached]);  // served from the cache
        EXPECT_EQ(list.CachedIndex(), cached);
      }
    }
    return ids;
  }
};

TEST_F(LinkedListTest, NewListAndFirstElement) {
  LinkedList_t<Elem> list;
  EXPECT_EQ(list.CountItems(), 0);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
  EXPECT_EQ(list.CachedIndex(), -1);

  Elem a(1);
  a.SetNext(&decoy);  // stale links are overwritten when linked in
  a.SetPrev(&decoy);
  list.AddTail(&a);
  EXPECT_EQ(list.Head(), &a);
  EXPECT_EQ(list.Tail(), &a);
  EXPECT_EQ(a.Next(), nullptr);
  EXPECT_EQ(a.Prev(), nullptr);
  EXPECT_EQ(list.CountItems(), 1);
}

TEST_F(LinkedListTest, AddAtBothEndsAndInsert) {
  LinkedList_t<Elem> list;
  MakeList(list, 3);
  Elem h(10), t(11), m(12);
  // From 0 1 2 the head gives 10 0 1 2, the tail appends 11, and inserting at 2 puts 12 before the
  // element that held that position: 10 0 12 1 2 11.
  list.AddHead(&h);
  list += &t;
  list.InsertItem(&m, 2);
  EXPECT_EQ(Check(list), (std::vector<int>{10, 0, 12, 1, 2, 11}));
  Elem first(13), last(14);
  list.InsertItem(&first, 0);
  // An index equal to the count is valid and appends; here it is 7, since the insertion at 0 has
  // already been counted.
  list.InsertItem(&last, list.CountItems());
  EXPECT_EQ(Check(list), (std::vector<int>{13, 10, 0, 12, 1, 2, 11, 14}));
  EXPECT_EQ(&list[3], &m);
}

// The worked walk: list of 10, nothing cached. Links that the chosen walk does
// not use are broken, so a walk from elsewhere would not find the element.
TEST_F(LinkedListTest, ItemAtWalksFromTheNearestKnownPosition) {
  LinkedList_t<Elem> list;
  MakeList(list, 10);

  e(9)->SetPrev(&decoy);  // no walk from the tail
  // 4 is below 10 / 2 = 5, so the walk starts at the head and never meets the broken link.
  EXPECT_EQ(list.ItemAt(4), e(4));
  // Each link is mended before the next lookup, which may need it.
  e(9)->SetPrev(e(8));
  EXPECT_EQ(list.CachedIndex(), 4);

  e(0)->SetNext(&decoy);  // neither from the head nor from the tail
  e(9)->SetPrev(&decoy);
  // The cache at 4 is one step away, and 5 - 4 = 1 is below (10 - 4) / 2 = 3, so the walk goes
  // forward from there.
  EXPECT_EQ(list.ItemAt(5), e(5));
  e(0)->SetNext(e(1));
  e(9)->SetPrev(e(8));
  EXPECT_EQ(list.CachedIndex(), 5);

  e(0)->SetNext(&decoy);  // neither from the head nor from the cache:
  e(5)->SetNext(&decoy);  // 8 - 5 = 3 is not below (10 - 5) / 2 = 2
  EXPECT_EQ(list.ItemAt(8), e(8));
  e(0)->SetNext(e(1));
  e(5)->SetNext(e(6));
  EXPECT_EQ(list.CachedIndex(), 8);
  Check(list);
}

// With no cache, a target below count / 2 is reached from the head, others from the tail. Beyond
// the cache, the walk starts there if the distance is below (count - cached) / 2, else at the
// tail. Before the cache, it starts at the head if the target is below cached / 2, else at the
// cache.
TEST_F(LinkedListTest, ItemAtChoosesTheWalkByTheHalvingRules) {
  enum From { kHead, kTail, kCacheForward, kCacheBackward };
  struct Case {
    int32 cached;  // -1: nothing cached
    int32 target;
    From from;
  };
  // The rows sit on both sides of each limit. With 4 cached the limit is (10 - 4) / 2 = 3: target
  // 6 is 2 away and goes forward, 7 is 3 away and comes from the tail. With 8 cached the limit is
  // 4: target 3 comes from the head, 4 from the cache.
  const Case cases[] = {
      {-1, 4, kHead},          {-1, 5, kTail},          {-1, 1, kHead},          {-1, 8, kTail},
      {4, 5, kCacheForward},   {4, 6, kCacheForward},   {4, 7, kTail},           {5, 6, kCacheForward},
      {5, 7, kTail},           {8, 3, kHead},           {8, 4, kCacheBackward},  {8, 7, kCacheBackward},
      {2, 1, kCacheBackward},  {6, 2, kHead},           {6, 3, kCacheBackward},  {1, 4, kCacheForward},  {1, 5, kTail},
      {1, 3, kCacheForward},  {1, 6, kTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cached " << c.cached << " target " << c.target);
    LinkedList_t<Elem> list;
    MakeList(list, 10);
    if (c.cached != -1) {
      // The cache is set while all links are intact; the ASSERT then ends the test if the case
      // lacks its starting condition.
      list.ItemAt(c.cached);
      ASSERT_EQ(list.CachedIndex(), c.cached);
    }
    if (c.from != kHead) e(0)->SetNext(&decoy);
    if (c.from != kTail) e(9)->SetPrev(&decoy);
    // The cached element's link is cut only on the side facing the target, and only if the
    // expected walk does not start there.
    if (c.cached != -1 && c.from != kCacheForward && c.cached < c.target) e(c.cached)->SetNext(&decoy);
    if (c.cached != -1 && c.from != kCacheBackward && c.cached > c.target) e(c.cached)->SetPrev(&decoy);
    EXPECT_EQ(list.ItemAt(c.target), e(c.target));
    EXPECT_EQ(list.CachedIndex(), c.target);
    for (int i = 0; i < 10; i++) {  // mend
      // Rebuilt from the positions, so it does not matter which links the case had cut.
      e(i)->SetNext(i < 9 ? e(i + 1) : nullptr);
      e(i)->SetPrev(i > 0 ? e(i - 1) : nullptr);
    }
  }
}

TEST_F(LinkedListTest, EndsAreNeverCached) {
  LinkedList_t<Elem> list;
  MakeList(list, 10);
  list.ItemAt(3);
  // Both ends are returned without moving the cache, which still holds 3 afterwards.
  EXPECT_EQ(list.ItemAt(0), e(0));
  EXPECT_EQ(list.ItemAt(9), e(9));
  EXPECT_EQ(list.CachedIndex(), 3);

  LinkedList_t<Elem> two;
  // Two elements leave no inner position, so nothing can be cached. This call also destroys the
  // elements of the first list, which is not used again.
  MakeList(two, 2);
  EXPECT_EQ(two.ItemAt(1), e(1));
  EXPECT_EQ(two.CachedIndex(), -1);
}

TEST_F(LinkedListTest, CacheFollowsItsElementAtTheHead) {
  LinkedList_t<Elem> list;
  MakeList(list, 8);
  list.ItemAt(4);
  Elem h(20);
  list.AddHead(&h);
  // The same element is still cached; a new head moves it from 4 to 5, and removing that head
  // moves it back.
  EXPECT_EQ(list.CachedIndex(), 5);
  EXPECT_EQ(list.RemoveHead(), &h);
  EXPECT_EQ(list.CachedIndex(), 4);
  EXPECT_EQ(Check(list), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  list.ItemAt(1);
  EXPECT_EQ(list.RemoveHead(), e(0));
  EXPECT_EQ(list.CachedIndex(), -1);  // the cached element became the head
  Check(list);
}

TEST_F(LinkedListTest, RemoveTailEmptiesCacheThatBecameTheTail) {
  LinkedList_t<Elem> list;
  MakeList(list, 6);
  list.ItemAt(4);
  EXPECT_EQ(list.RemoveTail(), e(5));
  // Five elements remain and position 4 is now the tail, beyond the last inner position, 3.
  EXPECT_EQ(list.CachedIndex(), -1);
  EXPECT_EQ(Check(list), (std::vector<int>{0, 1, 2, 3, 4}));

  list.ItemAt(2);
  EXPECT_EQ(list.RemoveTail(), e(4));
  EXPECT_EQ(list.CachedIndex(), 2);  // 0 1 [2] 3: still inside
  Check(list);
}

// RemoveItem gets a pointer and no index. A direct neighbour shows which side of the cache the gap
// is on; for an element further away that is unknown, so the cache is dropped.
TEST_F(LinkedListTest, RemoveItemAdjustsCacheByNeighbour) {
  struct Case {
    const char* what;
    int removed;
    int32 cache_after;
  };
  const Case cases[] = {{"element after the cached one", 5, 4},
                        {"element before the cached one", 3, 3},
                        {"the cached element", 4, -1},
                        {"an element further away", 2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedList_t<Elem> list;
    MakeList(list, 8);
    list.ItemAt(4);
    Elem* removed = e(c.removed);
    // Taken before the removal, for comparison with the links the removed element keeps.
    Elem* next = removed->Next();
    Elem* prev = removed->Prev();
    EXPECT_EQ(list.RemoveItem(removed), removed);
    EXPECT_EQ(list.CachedIndex(), c.cache_after);
    EXPECT_EQ(removed->Next(), next);  // the removed element keeps its links
    EXPECT_EQ(removed->Prev(), prev);
    EXPECT_EQ(list.CountItems(), 7);
    Check(list);
    if (c.cache_after != -1) {
      // The cached index must still lead to the same element: after 3 is removed, the one from
      // position 4 is found at 3.
      EXPECT_EQ(list.ItemAt(c.cache_after), e(4));
    }
  }
}

TEST_F(LinkedListTest, InsertItemShiftsTheCachedFormerElement) {
  LinkedList_t<Elem> list;
  MakeList(list, 6);
  Elem x(30);
  list.InsertItem(&x, 3);
  EXPECT_EQ(Check(list), (std::vector<int>{0, 1, 2, 30, 3, 4, 5}));
  // Nothing was cached before, so this comes from the insertion itself: the element that held
  // position 3 is cached under its new position, 4.
  EXPECT_EQ(list.CachedIndex(), 4);
  EXPECT_EQ(list.ItemAt(4), e(3));
}

TEST_F(LinkedListTest, RemoveItemAtGivesWhatItemAtGave) {
  // Both ends, their direct neighbours and the middle of seven elements.
  for (int32 index : {0, 1, 3, 5, 6}) {
    SCOPED_TRACE(index);
    LinkedList_t<Elem> list;
    MakeList(list, 7);
    Elem* expected = list.ItemAt(index);
    EXPECT_EQ(list.RemoveItemAt(index), expected);
    EXPECT_EQ(list.CountItems(), 6);
    std::vector<int> ids = Check(list);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), index), 0);
  }
}

TEST_F(LinkedListTest, MisuseIsReportedAndChangesNothing) {
  AssertCollector asserts;
  LinkedList_t<Elem> empty;
  EXPECT_EQ(empty.RemoveHead(), nullptr);
  EXPECT_EQ(empty.RemoveTail(), nullptr);
  EXPECT_EQ(asserts.texts(), (std::vector<std::string>{"m_head", "m_tail"}));
  EXPECT_EQ(empty.CountItems(), 0);

  struct Case {
    int32 index;
    const char* text;
  };
  for (const Case& c : {Case{-1, "index >= 0"}, Case{6, "index < m_num_items"}, Case{50, "index < m_num_items"}}) {
    SCOPED_TRACE(c.index);
    LinkedList_t<Elem> list;
    MakeList(list, 6);
    list.ItemAt(2);
    // Emptied before each call, so the comparison sees the report of that call alone and would
    // notice a second one.
    asserts.clear();
    EXPECT_EQ(list.ItemAt(c.index), nullptr);
    EXPECT_EQ(asserts.texts(), (std::vector<std::string>{c.text}));
    if (c.index != 6) {  // 6 is a valid insertion position (the end)
      asserts.clear();
      Elem x(40);
      list.InsertItem(&x, c.index);
      EXPECT_EQ(asserts.texts(), (std::vector<std::string>{c.text}));
      asserts.clear();
      EXPECT_EQ(list.RemoveItemAt(c.index), nullptr);
      EXPECT_EQ(asserts.texts(), (std::vector<std::string>{c.text}));
    }
    EXPECT_EQ(Check(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The refused calls also leave the cached position untouched.
    EXPECT_EQ(list.CachedIndex(), 2);
  }

  // An element that is in no list is refused instead of following its NULL links.
  LinkedList_t<Elem> list;
  MakeList(list, 4);
  Elem stranger(41);
  asserts.clear();
  EXPECT_EQ(list.RemoveItem(&stranger), nullptr);
  // Only the number of reports is fixed here, not the text.
  EXPECT_EQ(asserts.count(), 1u);
  EXPECT_EQ(Check(list), (std::vector<int>{0, 1, 2, 3}));
}

// A long random run against a plain vector: every operation, every position,
// with the cache checked after each step.
TEST_F(LinkedListTest, RandomOperationsMatchAModel) {
  AssertCollector asserts;
  // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
  std::mt19937 random(12345);
  std::vector<std::unique_ptr<Elem>> elems;
  for (int i = 0; i < 64; i++) elems.push_back(std::make_unique<Elem>(i));
  std::vector<Elem*> model;
  // Holds the elements that are not in the list. An element has one pair of links, so it is either
  // here or in the model, never in both.
  std::vector<Elem*> free_elems;
  for (auto& x : elems) free_elems.push_back(x.get());
  LinkedList_t<Elem> list;
  // Gives 0 to n - 1 and needs n above zero; the branches below check that or pass n + 1.
  auto pick = [&](int n) { return (int32)(random() % (uint32)n); };
  for (int step = 0; step < 5000; step++) {
    // 0 to 2 add, 3 to 5 remove, the rest look up. An add with no free element becomes a lookup,
    // and with an empty list the other operations do nothing.
    int op = pick(8);
    int n = (int)model.size();
    if (op <= 2 && !free_elems.empty()) {
      Elem* x = free_elems.back();
      free_elems.pop_back();
      if (op == 0) {
        list.AddTail(x);
        model.push_back(x);
      } else if (op == 1) {
        list.AddHead(x);
        model.insert(model.begin(), x);
      } else {
        // n + 1 choices, so that inserting at the very end is covered too.
        int32 at = pick(n + 1);
        list.InsertItem(x, at);
        model.insert(model.begin() + at, x);
      }
    } else if (op == 3 && n > 0) {
      int32 at = pick(n);
      EXPECT_EQ(list.RemoveItemAt(at), model[at]);
      free_elems.push_back(model[at]);
      model.erase(model.begin() + at);
    } else if (op == 4 && n > 0) {
      int32 at = pick(n);
      EXPECT_EQ(list.RemoveItem(model[at]), model[at]);
      free_elems.push_back(model[at]);
      model.erase(model.begin() + at);
    } else if (op == 5 && n > 0) {
      Elem* x = pick(2) ? list.RemoveHead() : list.RemoveTail();
      // The model follows the pointer that came back. With a single element both ends are the
      // same, and either way of erasing empties the model.
      EXPECT_TRUE(x == model.front() || x == model.back());
      if (x == model.front())
        model.erase(model.begin());
      else
        model.pop_back();
      free_elems.push_back(x);
    } else if (n > 0) {
      int32 at = pick(n);
      ASSERT_EQ(list.ItemAt(at), model[at]) << "step " << step;
    }
    ASSERT_EQ(list.CountItems(), (int32)model.size());
    // The count is compared on each step, the full walk with its cache check on every sixteenth.
    if (step % 16 == 0) Check(list);
  }
  EXPECT_TRUE(asserts.texts().empty());
}

struct Counted : LinkedListNode_t<Counted> {
  Counted(std::vector<int>* log, int id) : log(log), id(id) {}
  // Records the order of destruction. The log is borrowed and must outlive the element.
  virtual ~Counted() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

TEST(OwningLinkedListTest, DeletesHeadFirstAndEndsEmpty) {
  AssertCollector asserts;
  std::vector<int> deleted;
  Counted* taken = nullptr;
  {
    // The inner scope runs the list's destructor before the log is examined.
    OwningLinkedList_t<Counted> list;
    list.AddTail(new Counted(&deleted, 1));
    list.AddTail(new Counted(&deleted, 2));
    list.AddHead(new Counted(&deleted, 0));
    taken = new Counted(&deleted, 9);
    list.InsertItem(taken, 2);
    // Removal hands ownership back to the caller, so 9 is missing from the log below and the test
    // deletes the element itself.
    EXPECT_EQ(list.RemoveItem(taken), taken);
  }
  EXPECT_EQ(deleted, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(asserts.texts().empty());  // in particular not "!( Head() || Tail() )"
  delete taken;
}

TEST(OwningLinkedListTest, PlainListLeavesElementsAliveAndLinked) {
  std::vector<int> deleted;
  // Declared after the log, so these are destroyed first and can still write to it when the test
  // ends.
  Counted a(&deleted, 1), b(&deleted, 2), c(&deleted, 3);
  {
    LinkedList_t<Counted> list;
    list.AddTail(&a);
    list.AddTail(&b);
    list.AddTail(&c);
  }
  EXPECT_TRUE(deleted.empty());
  // The list's end does not reset the links either; they still point at the former neighbours.
  EXPECT_EQ(a.Next(), &b);
  EXPECT_EQ(b.Next(), &c);
  EXPECT_EQ(c.Prev(), &b);
}

}  // namespace
