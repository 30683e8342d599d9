// The registered menus, accelerator tables and icons.
#include "win32support/ui/uiresources.h"

#include <QIcon>

#include <map>

namespace {

// Keeps process-wide maps from identifiers to menu tables, accelerator tables and icons, which the
// Register functions fill and the Find functions read. BuildMenuTree uses AddChildren to turn a
// flat menu table into a tree, and FindMenuItemPosition searches such a tree for a command. The
// tree's nodes point into the table, so the table must outlive them.
struct MenuTable_t {
  const MenuResourceItem_t* items;
  int count;
};
struct AcceleratorTable_t {
  const AcceleratorResourceItem_t* items;
  int count;
};

// The map is made on first use, so it exists even when a static initialiser in another file
// registers a menu.
std::map<int, MenuTable_t>& Menus() {
  static std::map<int, MenuTable_t> menus;
  return menus;
}
std::map<int, AcceleratorTable_t>& Accelerators() {
  static std::map<int, AcceleratorTable_t> accelerators;
  return accelerators;
}
std::map<int, QIcon>& Icons() {
  static std::map<int, QIcon>* icons = new std::map<int, QIcon>();  // outlives the QApplication
  return *icons;
}

// Adds the entries of level `level` that follow position index to node, until
// an entry of a lower level; returns the position after them.
int AddChildren(MenuNode_t& node, const MenuResourceItem_t* items, int count, int index, int level) {
  while (index < count && items[index].level >= level) {
    if (items[index].level > level) {
      // Items deeper than a popup would hold: skip them, they have no popup.
      index++;
      continue;
    }
    MenuNode_t child;
    child.item = &items[index];
    index++;
    // The recursion returns the index of the first entry it did not take. With levels 0, 1, 1, 0
    // the first popup takes entries 1 and 2, and the loop goes on at 3.
    if (child.item->popup) index = AddChildren(child, items, count, index, level + 1);
    node.children.push_back(std::move(child));
  }
  return index;
}

}  // namespace

void RegisterMenuResource(int id, const MenuResourceItem_t* items, int count) {
  Menus()[id] = MenuTable_t{items, count};
}

void RegisterAcceleratorResource(int id, const AcceleratorResourceItem_t* items, int count) {
  Accelerators()[id] = AcceleratorTable_t{items, count};
}

void RegisterIconResource(int id, const QIcon& icon) { Icons()[id] = icon; }

bool FindMenuResource(int id, const MenuResourceItem_t** items, int* count) {
  auto found = Menus().find(id);
  // *items and *count are left untouched in this case.
  if (found == Menus().end()) return false;
  *items = found->second.items;
  *count = found->second.count;
  return true;
}

bool FindAcceleratorResource(int id, const AcceleratorResourceItem_t** items, int* count) {
  auto found = Accelerators().find(id);
  if (found == Accelerators().end()) return false;
  *items = found->second.items;
  *count = found->second.count;
  return true;
}

QIcon FindIconResource(int id) {
  auto found = Icons().find(id);
  return found == Icons().end() ? QIcon() : found->second;
}

MenuNode_t BuildMenuTree(const MenuResourceItem_t* items, int count) {
  MenuNode_t bar;
  if (items != nullptr && count > 0) AddChildren(bar, items, count, 0, 0);
  return bar;
}

int32 FindMenuItemPosition(const MenuNode_t& bar, uint32 id, int32* bar_index) {
  uint16 wanted = (uint16)(id & 0xFFFF);
  for (size_t top = 0; top < bar.children.size(); ++top) {
    const MenuNode_t& popup = bar.children[top];
    if (popup.item == nullptr || !popup.item->popup) continue;  // positions without a submenu
    for (size_t position = 0; position < popup.children.size(); ++position) {
      const MenuResourceItem_t* item = popup.children[position].item;
      // Separators have a null text and command id 0, so without the text test an id whose low
      // word is 0 would match one. They still count in position.
      if (item != nullptr && item->text != nullptr && !item->popup && item->command_id == wanted) {
        if (bar_index != nullptr) *bar_index = (int32)top;
        return (int32)position;
      }
    }
  }
  if (bar_index != nullptr) *bar_index = -1;
  return -1;
}
