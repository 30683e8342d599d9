// The window framework's rules that need no window system.
#include "win32support/ui/windowrules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32support/ui/controlkind.h"

namespace {

// One axis of ClampFrameToWorkArea: low/high are the rectangle's edges.
void ClampAxisToWorkArea(int32& low, int32& high, int32 work_low, int32 work_high) {
  // A frame that reaches at least 100 units into the work area on this axis is left alone, even if
  // part of it sticks out. Otherwise it is shifted flush with the nearer edge: in a work area of 0
  // to 1000, 950 to 1250 becomes 700 to 1000.
  if (work_high - 100 < low) {
    int32 shift = work_high - high;
    low += shift;
    high = work_high;
    // Only a frame longer than the work area gets here with low outside, and it is cut to fit: 950
    // to 2150 is shifted to -200 to 1000 and ends as 0 to 1000.
    if (low < work_low) low = work_low;
  } else if (high < work_low + 100) {
    int32 shift = work_low - low;
    high += shift;
    low = work_low;
    if (high > work_high) high = work_high;
  }
}

int32 CentreX(const ChildWindowInfo_t& item) { return (item.frame.left + item.frame.right) / 2; }
int32 CentreY(const ChildWindowInfo_t& item) { return (item.frame.top + item.frame.bottom) / 2; }

// Two items are in different rows only when a vertical gap lies between them; frames that overlap
// or touch share a row.
bool DifferentRows(const ChildWindowInfo_t& a, const ChildWindowInfo_t& b) {
  return a.frame.top > b.frame.bottom || a.frame.bottom < b.frame.top;
}

int32 Distance(int32 a, int32 b) { return a > b ? a - b : b - a; }

}  // namespace

Rect_t ClampFrameToWorkArea(Rect_t rect, const Rect_t& work) {
  ClampAxisToWorkArea(rect.left, rect.right, work.left, work.right);
  ClampAxisToWorkArea(rect.top, rect.bottom, work.top, work.bottom);
  return rect;
}

// Moves the frame without resizing it, so that at least 50 units stay inside on each axis. With an
// interior of 0 to 800, a left edge at 790 gives dx = -40 and ends at 750. In an interior narrower
// than 100 both tests can hold, and the later one decides.
Rect_t KeepChildFrameReachable(Rect_t frame, const Rect_t& interior) {
  int32 dx = 0, dy = 0;
  if (interior.right - 50 < frame.left) dx = interior.right - 50 - frame.left;
  if (frame.right < interior.left + 50) dx = interior.left + 50 - frame.right;
  if (interior.bottom - 50 < frame.top) dy = interior.bottom - 50 - frame.top;
  if (frame.bottom < interior.top + 50) dy = interior.top + 50 - frame.bottom;
  return frame + Point_t{dx, dy};
}

// The arithmetic equals that of KeepChildFrameReachable, so a changed margin must be changed in
// both to keep them alike.
Rect_t KeepChildFrameReachableInClient(Rect_t frame, const Rect_t& client) {
  int32 dx = 0, dy = 0;
  if (client.right - 50 < frame.left) dx = client.right - frame.left - 50;
  if (frame.right < client.left + 50) dx = client.left - frame.right + 50;
  if (client.bottom - 50 < frame.top) dy = client.bottom - frame.top - 50;
  if (frame.bottom < client.top + 50) dy = client.top - frame.bottom + 50;
  return frame + Point_t{dx, dy};
}

// Only the check bit is carried over from the old state; other bits are dropped. Enabling 0x000B
// gives 0x0008.
uint32 MenuStateEnabled(uint32 state, bool enable) { return (enable ? 0 : 0x0003u) | (state & 0x0008u); }

uint32 MenuStateChecked(uint32 state, bool check) {
  // Either of the two low bits counts as disabled and comes back as both, so 0x0001 becomes
  // 0x0003.
  return ((state & 0x0003u) != 0 ? 0x0003u : 0) | (check ? 0x0008u : 0);
}

std::string FormatVersionText(uint32 major, uint32 minor, uint32 build, uint32 revision) {
  char text[64];
  if (revision != 0)
    snprintf(text, sizeof text, "Version %d.%d.%d.%d", (int)major, (int)minor, (int)build, (int)revision);
  else if (build != 0)
    snprintf(text, sizeof text, "Version %d.%d.%d", (int)major, (int)minor, (int)build);
  else
    snprintf(text, sizeof text, "Version %d.%d", (int)major, (int)minor);
  return text;
}

bool IsNavigationCandidate(const char* class_name, uint32 style) {
  if (class_name == nullptr) return false;
  if ((style & WS_VISIBLE) == 0 || (style & WS_DISABLED) != 0) return false;
  switch (ControlKindFromClassName(class_name)) {
    case eCK_button:
      switch (ButtonType(style)) {
        case BS_PUSHBUTTON:
        case BS_DEFPUSHBUTTON:
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
          return true;
        default:
          return false;
      }
    case eCK_combo_box:
      return true;
    case eCK_edit:
      // A read-only edit field is passed over.
      return (style & ES_READONLY) == 0;
    default:
      return false;
  }
}

bool ArrowKeyLeavesToNavigation(const char* focused_class, uint32 focused_style, bool left_right) {
  // A name of 0 or 1 characters counts as empty.
  ControlKind_t kind =
      (focused_class != nullptr && strlen(focused_class) >= 2) ? ControlKindFromClassName(focused_class) : eCK_none;
  // A combo box keeps up and down for itself and gives up left and right.
  if (kind == eCK_combo_box) return left_right;
  // An edit field keeps left and right for its caret; up and down leave it only when it has a
  // single line.
  if (kind == eCK_edit) return left_right ? false : (focused_style & ES_MULTILINE) == 0;
  return true;
}

// Compares by rows first, then by columns, and uses the centres only for frames that overlap in
// both directions. Items that tie on everything give false both ways, so SortNavigationOrder
// leaves them in place.
bool NavigationGoesAfter(const ChildWindowInfo_t& a, const ChildWindowInfo_t& b, bool semi_modal) {
  if (semi_modal) {
    // A semi-modal window has its dismissal buttons last, wherever they are placed.
    if (a.dismissal_button && !b.dismissal_button) return true;
    if (b.dismissal_button && !a.dismissal_button) return false;
  }
  if (a.frame.bottom < b.frame.top) return false;
  if (b.frame.bottom < a.frame.top) return true;
  if (a.frame.right < b.frame.left) return false;
  if (b.frame.right < a.frame.left) return true;
  if (CentreY(a) < CentreY(b)) return false;
  if (CentreY(b) < CentreY(a)) return true;
  if (CentreX(a) < CentreX(b)) return false;
  if (CentreX(b) < CentreX(a)) return true;
  return false;
}

void SortNavigationOrder(ChildWindowInfo_t* items, int32 count, bool semi_modal) {
  int32 i = 0;
  while (i < count - 1) {
    if (NavigationGoesAfter(items[i], items[i + 1], semi_modal)) {
      ChildWindowInfo_t swap = items[i];
      items[i] = items[i + 1];
      items[i + 1] = swap;
      // The pairs before i are already in order. The swap may have broken the one just left of it,
      // so that pair is tested again.
      if (i > 0) i--;
    } else {
      i++;
    }
  }
}

int32 NavigationTarget(const ChildWindowInfo_t* items, int32 count, int32 current, int direction) {
  if (count <= 0) return -1;
  // An index past the end is treated as no current control.
  if (current >= count) current = -1;
  switch (direction) {
    case 2:  // left
      // The first item and "no current control" both wrap to the last one.
      return current <= 0 ? count - 1 : current - 1;
    case 4:  // right
      return (current + 1) % count;
    case 0:
    case 1: {
      bool forward = direction == 0;
      int32 index = current;
      // count steps are enough to see every item once. The current control comes last, so it is
      // returned when it is the only tab stop.
      for (int32 visited = 0; visited < count; ++visited) {
        if (index < 0)
          index = forward ? 0 : count - 1;
        else
          index = forward ? (index + 1) % count : (index - 1 + count) % count;
        if (items[index].tab_stop) return index;
      }
      return current;  // no tab stop: the current control (or nothing)
    }
    case 3:
    case 5: {
      // Without a reference row there is nothing to compare with.
      if (current < 0) return -1;
      bool forward = direction == 5;
      // target equal to current means that no other row has been found yet, and it is also the
      // answer when there is none.
      int32 target = current;
      int32 index = current;
      for (;;) {
        // Adding count keeps the remainder from going negative: from index 0 of 5, a step back
        // gives 4.
        index = forward ? (index + 1) % count : (index - 1 + count) % count;
        if (index == current) break;
        const ChildWindowInfo_t& b = items[index];
        if (!DifferentRows(b, items[current])) continue;
        if (target == current) {
          target = index;
        } else if (DifferentRows(b, items[target])) {
          // The nearest other row has been passed, so the search ends. Within that row the item
          // whose centre is closest horizontally wins: for a current centre of 100, centres 40, 90
          // and 200 lie 60, 10 and 100 away, so the second is chosen. A tie keeps the item met
          // first.
          break;
        } else if (Distance(CentreX(b), CentreX(items[current])) <
                   Distance(CentreX(items[target]), CentreX(items[current]))) {
          target = index;
        }
      }
      return target;
    }
    default:
      return -1;
  }
}
