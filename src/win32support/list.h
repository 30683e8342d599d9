#pragma once
// The system's ordinary containers:
//
// - List_t<T>: an ordered, growable array of pointers that never owns its
//   items; OwningList_t<T> deletes what is still in it when destroyed.
//   Lists kept in key order offer binary searches through the element's
//   Diff(criteria), and an insertion sort by a caller-supplied ordering.
// - LinkedList_t<T>: an intrusive doubly linked list of elements that derive
//   from LinkedListNode_t<T>, with one cached position so that walks by index
//   in order are cheap; OwningLinkedList_t<T> deletes its elements when
//   destroyed.
//
// Misuse (an index out of range, removal from an empty list) is reported as an
// assertion; when the user goes on, the operation reads and writes nothing
// outside the array and follows no NULL link: it returns NULL and leaves the
// list as it was.
#include <cstring>

#include "win32support/assertsupport.h"
#include "win32support/supportdefs.h"

// How an owning list frees an item it still holds. Objects are deleted (the
// virtual destructor runs where the type has one); texts are arrays made with
// new[] (DuplicateString) and are freed as arrays.
template <class T>
struct ListItemDeleter_t {
  static void Delete(T* item) { delete item; }
};
template <>
struct ListItemDeleter_t<char> {
  static void Delete(char* item) { delete[] item; }
};
template <>
struct ListItemDeleter_t<const char> {
  static void Delete(const char* item) { delete[] item; }
};

// ---------------------------------------------------------------------------
// Growable pointer list
// ---------------------------------------------------------------------------
template <class T>
class List_t {
 public:
  explicit List_t(int32 items_per_block)
      : m_items(nullptr), m_num_items(0), m_num_allocated(0), m_items_per_block(items_per_block) {
    ASSERT(items_per_block > 0);
  }
  ~List_t() { delete[] m_items; }
  // A list owns its array: copying it would free the array twice.
  List_t(const List_t&) = delete;
  List_t& operator=(const List_t&) = delete;

  void AddItem(T* item) { InsertItem(item, m_num_items); }
  List_t& operator+=(T* item) {
    AddItem(item);
    return *this;
  }

  // Inserts at index 0 .. CountItems(); CountItems() appends.
  void InsertItem(T* item, int32 index) {
    ASSERT(index >= 0 && index <= m_num_items);
    if (index < 0 || index > m_num_items) return;
    if (m_num_items == m_num_allocated) {
      // Arithmetic growth by one block; the old array is copied around the
      // free slot at index.
      ASSERT(m_items_per_block > 0);
      if (m_items_per_block <= 0) return;
      int32 new_allocated = m_num_allocated + m_items_per_block;
      T** new_items = new T*[new_allocated];
      if (m_items != nullptr) {
        if (index > 0) std::memcpy(new_items, m_items, sizeof(T*) * index);
        if (m_num_items > index)
          std::memcpy(new_items + index + 1, m_items + index, sizeof(T*) * (m_num_items - index));
        delete[] m_items;
      }
      m_items = new_items;
      m_num_allocated = new_allocated;
    } else if (m_num_items > index) {
      std::memmove(m_items + index + 1, m_items + index, sizeof(T*) * (m_num_items - index));
    }
    m_items[index] = item;
    m_num_items++;
  }
  void PrependItem(T* item) { InsertItem(item, 0); }

  T* RemoveItemAt(int32 index) {
    if (!CheckIndex(index)) return nullptr;
    T* item = m_items[index];
    if (index < m_num_items - 1)
      std::memmove(m_items + index, m_items + index + 1, sizeof(T*) * (m_num_items - 1 - index));
    m_num_items--;
    return item;
  }
  T* RemoveFirstItem() { return RemoveItemAt(0); }
  T* RemoveLastItem() { return RemoveItemAt(m_num_items - 1); }

  // Removes the first slot holding the pointer; an absent pointer is reported
  // and changes nothing.
  void RemoveItem(T* item) {
    int32 index = IndexOfItem(item);
    if (index < 0) {
      ASSERT_FAILED("Invalid item pointer passed to List_t<T>::RemoveItem");
      return;
    }
    RemoveItemAt(index);
  }
  List_t& operator-=(T* item) {
    RemoveItem(item);
    return *this;
  }
  T* RemoveItemIfPresent(T* item) {
    int32 index = IndexOfItem(item);
    if (index < 0) return nullptr;
    return RemoveItemAt(index);
  }

  int32 CountItems() const { return m_num_items; }
  T* ItemAt(int32 index) const {
    if (!CheckIndex(index)) return nullptr;
    return m_items[index];
  }
  T& operator[](int32 index) const { return *ItemAt(index); }
  T* FirstItem() const { return m_num_items == 0 ? nullptr : ItemAt(0); }
  T* LastItem() const { return m_num_items == 0 ? nullptr : ItemAt(m_num_items - 1); }
  int32 IndexOfItem(const T* item) const {
    for (int32 index = 0; index < m_num_items; index++)
      if (m_items[index] == item) return index;
    return -1;
  }
  T* ReplaceItem(int32 index, T* item) {
    if (!CheckIndex(index)) return nullptr;
    T* previous = m_items[index];
    m_items[index] = item;
    return previous;
  }

  // ---- Sorted lists --------------------------------------------------------
  // The items must be in ascending order of T::Diff(criteria): negative when
  // the item sorts before the criteria, 0 when equal, positive after.

  // The item whose Diff is 0, or NULL.
  template <class Criteria>
  T* FindSortedItem(Criteria search_criteria) const {
    int32 search_min = 0;
    int32 search_max = m_num_items - 1;
    while (search_min <= search_max) {
      int32 mid = (search_min + search_max) / 2;
      int32 diff = m_items[mid]->Diff(search_criteria);
      ASSERT(m_items[search_min]->Diff(search_criteria) <= diff);
      ASSERT(m_items[search_max]->Diff(search_criteria) >= diff);
      if (diff == 0) return m_items[mid];
      if (diff > 0)
        search_max = mid - 1;
      else
        search_min = mid + 1;
    }
    return nullptr;
  }

  // The item whose Diff is 0 and its position; or NULL and the position at
  // which an item with this key is to be inserted to keep the order. A list
  // out of order is reported; the result is then still inside 0 .. CountItems().
  template <class Criteria>
  T* FindSortedPosition(Criteria search_criteria, int32& index) const {
    if (m_num_items == 0) {
      index = 0;
      return nullptr;
    }
    int32 search_min = 0;
    int32 search_max = m_num_items - 1;
    for (;;) {
      ASSERT(search_min <= search_max);
      if (search_min > search_max) {
        index = search_min;
        return nullptr;
      }
      int32 mid = (search_min + search_max) / 2;
      int32 diff = m_items[mid]->Diff(search_criteria);
      ASSERT(m_items[search_min]->Diff(search_criteria) <= diff);
      ASSERT(m_items[search_max]->Diff(search_criteria) >= diff);
      if (diff == 0) {
        index = mid;
        return m_items[mid];
      }
      if (diff > 0) {
        if (mid == search_min) {
          index = search_min;
          return nullptr;
        }
        search_max = mid - 1;
      } else {
        if (mid == search_max) {
          index = search_max + 1;
          return nullptr;
        }
        search_min = mid + 1;
      }
    }
  }

  // Insertion sort by an ordering predicate: goes_before(a, b) is true when
  // item a goes before item b (a function or function object taking two T*).
  // Items the predicate does not separate keep their order; with reverse the
  // order is descending and such items end up reversed.
  template <class GoesBefore>
  void SortItems(bool reverse, GoesBefore goes_before) {
    if (m_num_items < 2) return;
    for (int32 i = 1; i < m_num_items; i++) {
      T* item = m_items[i];
      int32 j = i - 1;
      while (j >= 0 && (goes_before(item, m_items[j]) != reverse)) j--;
      if (j < i - 1) {
        std::memmove(m_items + j + 2, m_items + j + 1, sizeof(T*) * (i - 1 - j));
        m_items[j + 1] = item;
      }
    }
  }
  template <class GoesBefore>
  void Sort(GoesBefore goes_before) {
    SortItems(false, goes_before);
  }

 protected:
  T** m_items;
  int32 m_num_items;
  int32 m_num_allocated;
  int32 m_items_per_block;

 private:
  bool CheckIndex(int32 index) const {
    ASSERT(index >= 0);
    ASSERT(index < m_num_items);
    return index >= 0 && index < m_num_items;
  }
};

// A list that deletes the items still in it, in position order, when it is
// destroyed; NULL items are skipped. An item removed from it belongs to the
// caller.
template <class T>
class OwningList_t : public List_t<T> {
 public:
  explicit OwningList_t(int32 items_per_block) : List_t<T>(items_per_block) {}
  ~OwningList_t() { DeleteAllItems(); }
  // Deletes the items as the destructor does and leaves the list empty, to
  // be filled again.
  void DeleteAllItems() {
    for (int32 position = 0; position < this->CountItems(); position++) {
      T* item = this->ItemAt(position);
      if (item != nullptr) ListItemDeleter_t<T>::Delete(item);
    }
    while (this->CountItems() > 0) this->RemoveLastItem();
  }
};

// ---------------------------------------------------------------------------
// Intrusive doubly linked list
// ---------------------------------------------------------------------------
template <class T>
class LinkedList_t;

// Base class of an element: the two links. The list writes them only when it
// links the element in; removal leaves the removed element's links as they were.
template <class T>
class LinkedListNode_t {
 public:
  LinkedListNode_t() : m_next(nullptr), m_prev(nullptr) {}
  T* Next() const { return m_next; }
  T* Prev() const { return m_prev; }

 protected:
  T* m_next;
  T* m_prev;

  friend class LinkedList_t<T>;
};

template <class T>
class LinkedList_t {
 public:
  LinkedList_t() : m_head(nullptr), m_tail(nullptr), m_num_items(0), m_index(-1), m_indexed_item(nullptr) {}
  ~LinkedList_t() {}
  // The elements carry the links; a copy would share them with this list.
  LinkedList_t(const LinkedList_t&) = delete;
  LinkedList_t& operator=(const LinkedList_t&) = delete;

  void AddTail(T* item) {
    ASSERT(item);
    if (item == nullptr) return;
    if (m_tail != nullptr) Node(m_tail)->m_next = item;
    Node(item)->m_next = nullptr;
    Node(item)->m_prev = m_tail;
    if (m_head == nullptr) m_head = item;
    m_tail = item;
    m_num_items++;
  }
  LinkedList_t& operator+=(T* item) {
    AddTail(item);
    return *this;
  }

  void AddHead(T* item) {
    ASSERT(item);
    if (item == nullptr) return;
    if (m_head != nullptr) Node(m_head)->m_prev = item;
    Node(item)->m_next = m_head;
    Node(item)->m_prev = nullptr;
    m_head = item;
    if (m_tail == nullptr) m_tail = item;
    m_num_items++;
    if (m_index > 0) m_index++;  // the cached element moved one position up
  }

  // Links the element so that it ends up at position index (0 .. CountItems()).
  void InsertItem(T* item, int32 index) {
    if (index == 0) {
      AddHead(item);
      return;
    }
    if (index == m_num_items) {
      AddTail(item);
      return;
    }
    ASSERT(item);
    if (item == nullptr) return;
    T* at = ItemAt(index);
    if (at == nullptr) return;
    T* before = Node(at)->m_prev;
    if (before == nullptr) return;  // only with broken links: index 0 was handled above
    Node(item)->m_next = at;
    Node(item)->m_prev = before;
    Node(before)->m_next = item;
    Node(at)->m_prev = item;
    m_num_items++;
    if (m_index >= index) m_index++;
  }

  T* RemoveHead() {
    ASSERT(m_head);
    if (m_head == nullptr) return nullptr;
    T* item = m_head;
    m_head = Node(item)->m_next;
    if (m_head != nullptr) {
      Node(m_head)->m_prev = nullptr;
    } else {
      ASSERT(m_tail == item);
      m_tail = nullptr;
    }
    m_num_items--;
    if (m_index > 1)
      m_index--;
    else
      m_index = -1;
    return item;
  }

  T* RemoveTail() {
    ASSERT(m_tail);
    if (m_tail == nullptr) return nullptr;
    T* item = m_tail;
    m_tail = Node(item)->m_prev;
    if (m_tail != nullptr) {
      Node(m_tail)->m_next = nullptr;
    } else {
      ASSERT(m_head == item);
      m_head = nullptr;
    }
    m_num_items--;
    if (m_index >= m_num_items - 1) m_index = -1;  // the cached element became the tail
    return item;
  }

  // Unlinks an element of this list (membership is not verified; an element
  // of another list is a caller's error).
  T* RemoveItem(T* item) {
    if (item == m_head) return RemoveHead();
    if (item == m_tail) return RemoveTail();
    // An inner element has both neighbours; anything else is not in this list.
    ASSERT(item && Node(item)->m_prev && Node(item)->m_next);
    if (item == nullptr || Node(item)->m_prev == nullptr || Node(item)->m_next == nullptr) return nullptr;
    T* before = Node(item)->m_prev;
    T* after = Node(item)->m_next;
    Node(before)->m_next = after;
    Node(after)->m_prev = before;
    m_num_items--;
    if (m_index != -1) {
      if (m_indexed_item == item)
        m_index = -1;
      else if (m_indexed_item == before)
        ;  // the cached position is unchanged
      else if (m_indexed_item == after)
        m_index--;
      else
        m_index = -1;
    }
    return item;
  }

  T* RemoveItemAt(int32 index) {
    if (index == 0) return RemoveHead();
    if (index == m_num_items - 1) return RemoveTail();
    T* item = ItemAt(index);
    if (item == nullptr) return nullptr;
    ASSERT(m_index > 0 && m_index < m_num_items-1 && m_indexed_item == item);
    return RemoveItem(item);
  }

  // The element at index; an inner position becomes the cached one. The walk
  // starts from whichever of head, tail and cached position is nearer.
  T* ItemAt(int32 index) {
    ASSERT(index >= 0);
    ASSERT(index < m_num_items);
    if (index < 0 || index >= m_num_items) return nullptr;
    if (index == 0) return m_head;
    if (index == m_num_items - 1) return m_tail;
    if (index == m_index) return m_indexed_item;

    T* item;
    int32 items_to_skip;
    bool forward;
    if (m_index == -1) {
      if (index < m_num_items / 2) {
        item = m_head;
        items_to_skip = index;
        forward = true;
      } else {
        item = m_tail;
        items_to_skip = m_num_items - 1 - index;
        forward = false;
      }
    } else if (index < m_index) {
      if (index < m_index / 2) {
        item = m_head;
        items_to_skip = index;
        forward = true;
      } else {
        item = m_indexed_item;
        items_to_skip = m_index - index;
        forward = false;
      }
    } else {
      if ((index - m_index) < (m_num_items - m_index) / 2) {
        item = m_indexed_item;
        items_to_skip = index - m_index;
        forward = true;
      } else {
        item = m_tail;
        items_to_skip = m_num_items - 1 - index;
        forward = false;
      }
    }
    ASSERT(items_to_skip > 0 && items_to_skip < m_num_items);
    for (int32 step = 0; step < items_to_skip && item != nullptr; step++)
      item = forward ? Node(item)->m_next : Node(item)->m_prev;
    if (item == nullptr) return nullptr;  // broken links: nothing is cached
    m_index = index;
    m_indexed_item = item;
    return item;
  }
  T& operator[](int32 index) { return *ItemAt(index); }

  int32 CountItems() const { return m_num_items; }
  T* Head() const { return m_head; }
  T* Tail() const { return m_tail; }
  // The cached position, -1 when none is cached.
  int32 CachedIndex() const { return m_index; }

 protected:
  T* m_head;
  T* m_tail;
  int32 m_num_items;
  int32 m_index;
  T* m_indexed_item;

 private:
  static LinkedListNode_t<T>* Node(T* item) { return static_cast<LinkedListNode_t<T>*>(item); }
};

// A linked list that deletes its elements, head first, when it is destroyed.
// An element removed from it belongs to the caller.
template <class T>
class OwningLinkedList_t : public LinkedList_t<T> {
 public:
  using LinkedList_t<T>::CountItems;
  using LinkedList_t<T>::RemoveHead;
  using LinkedList_t<T>::Head;
  using LinkedList_t<T>::Tail;

  OwningLinkedList_t() {}
  ~OwningLinkedList_t() {
    while (CountItems() != 0) {
      T* item = RemoveHead();
      if (item == nullptr) break;  // broken bookkeeping, already reported
      delete item;
    }
    ASSERT(!( Head() || Tail() ));
  }
};
