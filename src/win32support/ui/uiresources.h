#pragma once
// The program's resources, built in code and registered by their resource
// identifiers: menus, accelerator tables and icons. The frame and child
// windows look them up by the identifiers the windows were created with.
//
// A menu resource is a flat table in menu order: level 0 entries are the
// popups of the menu bar, level 1 their items, level 2 the items of a nested
// popup, and so on; a popup entry is followed by its items. The tables are not
// copied and must live as long as the process (static tables).
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

class QIcon;

struct MenuResourceItem_t {
  uint8 level;
  const char* text;   // "&File"; null for a separator
  uint16 command_id;  // 0 for popups and separators
  uint32 state;       // MFS_GRAYED, MFS_CHECKED at start
  bool popup;         // the entry opens the items of the next level that follow it
};

struct AcceleratorResourceItem_t {
  const char* keys;  // a key sequence in Qt's portable text form ("Ctrl+1", "Alt+D")
  uint16 command_id;
};

// A second registration of an identifier replaces the first.
void RegisterMenuResource(int id, const MenuResourceItem_t* items, int count);
void RegisterAcceleratorResource(int id, const AcceleratorResourceItem_t* items, int count);
void RegisterIconResource(int id, const QIcon& icon);
// False when nothing is registered under the identifier.
bool FindMenuResource(int id, const MenuResourceItem_t** items, int* count);
bool FindAcceleratorResource(int id, const AcceleratorResourceItem_t** items, int* count);
// The icon, or a null icon when none is registered.
QIcon FindIconResource(int id);

// The shape of a menu: what FindMenuItem searches.
struct MenuNode_t {
  const MenuResourceItem_t* item = nullptr;  // null for the menu bar itself
  std::vector<MenuNode_t> children;          // items of a popup, in order
};
// The menu bar of a resource table: its children are the level 0 entries.
MenuNode_t BuildMenuTree(const MenuResourceItem_t* items, int count);
// The item with the low 16 bits of id among the items of the menu bar's
// popups (not inside nested popups): its position in its popup, with the
// popup's position on the bar in *bar_index; -1 when there is none.
int32 FindMenuItemPosition(const MenuNode_t& bar, uint32 id, int32* bar_index);
