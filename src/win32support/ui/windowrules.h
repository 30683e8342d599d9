#pragma once
// The rules of the window framework that need no window system: where frames
// are kept, how menu item states combine, the version text of the about box,
// the order of the child-window list, and keyboard navigation among controls.
// The window classes apply them; tests call them without a QApplication.
#include <string>

#include "win32support/list.h"
#include "win32support/supportdefs.h"

// ---- Frames -----------------------------------------------------------------
// The main frame kept on the work area, each axis by itself: a frame whose left
// edge lies within 100 pixels of the work area's right edge (or beyond) moves
// left until its right edge is the work area's (its left edge then raised to
// the work area's when it fell below); otherwise a frame whose right edge lies
// within 100 pixels of the work area's left edge (or before) moves right until
// its left edge is the work area's (its right edge then lowered to the work
// area's when beyond). The same vertically.
Rect_t ClampFrameToWorkArea(Rect_t rect, const Rect_t& work);
// A new child window's frame kept reachable in the MDI client (both
// inclusive): moved so that at least 50 pixels stay inside; the rule for the
// left and top edges wins.
Rect_t KeepChildFrameReachable(Rect_t frame, const Rect_t& interior);
// SetFrame's rule, with the client rectangle's right and bottom exclusive.
Rect_t KeepChildFrameReachableInClient(Rect_t frame, const Rect_t& client);

// ---- Menu item states (MENUITEMINFO fState bits) ------------------------------
uint32 MenuStateEnabled(uint32 state, bool enable);
uint32 MenuStateChecked(uint32 state, bool check);
inline bool MenuStateIsEnabled(uint32 state) { return (state & 1) == 0; }
inline bool MenuStateIsChecked(uint32 state) { return (state & 0x0008) != 0; }

// ---- About box ------------------------------------------------------------------
// "Version %d.%d.%d.%d" when the revision is not 0, else "Version %d.%d.%d"
// when the build is not 0, else "Version %d.%d".
std::string FormatVersionText(uint32 major, uint32 minor, uint32 build, uint32 revision);

// ---- The child-window list (index 0 is the front window) ----------------------
// T has OnActivate(bool); the application's WindowActivated is the callback.
template <class T, class Activated>
void ZOrderRegister(List_t<T>& windows, T* window, Activated window_activated) {
  T* previous_front = windows.FirstItem();
  windows.InsertItem(window, 0);
  if (previous_front != nullptr) previous_front->OnActivate(false);
  window_activated(window);
}

// Removes the window; the new front window, if any, is returned for Activate.
template <class T>
T* ZOrderUnregister(List_t<T>& windows, T* window) {
  windows.RemoveItem(window);
  return windows.FirstItem();
}

template <class T>
void ZOrderBringToFront(List_t<T>& windows, T* window) {
  T* front = windows.FirstItem();
  if (front != window) {
    windows.RemoveItemIfPresent(window);
    windows.InsertItem(window, 0);
    if (front != nullptr) front->OnActivate(false);
  }
  window->OnActivate(true);
}

// ---- Keyboard navigation ----------------------------------------------------------
// One collected control: its frame in the window's client coordinates
// (inclusive), whether it has WS_TABSTOP, and whether it is a dismissal
// button of a semi-modal dialog.
struct ChildWindowInfo_t {
  void* handle;
  Rect_t frame;
  bool tab_stop;
  bool dismissal_button;
};

// Whether a control of this class (Win32 name, any case) and style takes part
// in navigation: push, default push, check, auto check, radio and auto radio
// buttons, combo boxes, and edits without ES_READONLY; visible and enabled.
bool IsNavigationCandidate(const char* class_name, uint32 style);
// Whether the focused control (its class and style) leaves the arrow key to
// navigation: left_right for Left and Right, else Up and Down.
bool ArrowKeyLeavesToNavigation(const char* focused_class, uint32 focused_style, bool left_right);
// Whether a must come after b in reading order (dismissal buttons last in a
// semi-modal dialog; then rows top to bottom, left to right, centres).
bool NavigationGoesAfter(const ChildWindowInfo_t& a, const ChildWindowInfo_t& b, bool semi_modal);
// Gnome sort by NavigationGoesAfter: stable for pairs it does not separate.
void SortNavigationOrder(ChildWindowInfo_t* items, int32 count, bool semi_modal);
// The index of the control that the direction (0 Tab, 1 Shift+Tab, 2 left,
// 3 up, 4 right, 5 down) moves to from current (-1: none of them has the
// focus); -1 when the focus does not move.
int32 NavigationTarget(const ChildWindowInfo_t* items, int32 count, int32 current, int direction);
