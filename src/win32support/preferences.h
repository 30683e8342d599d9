#pragma once
// The program's preferences: one tagged data container whose raw bytes are kept
// as a single binary value under a per-user registry key, so every setting is
// one item of one blob. It also remembers where windows were placed: the main
// window's rectangle and maximised state, the rectangle of every named tool
// window, and a cascade of default positions for new windows that stays inside
// the main frame's interior.
//
// Registry form (user scope, key given by the caller):
//   "PrefsSize"  dword   byte size of the blob
//   "Prefs"      binary  the container's raw bytes, exactly "PrefsSize" of them
//
// Items of its own:
//   'MRCT' RECT   main window rectangle
//   'MFMX' BOOL   main window maximised
//   key|'K' _STR  names of the windows remembered under a window key
//   key|'F' RECT  their rectangles, element i belonging to name i
//   key|'D' RECT  the next default rectangle for a new window under the key
// A window key is a four-character code whose last character is zero
// (WindowKey('h','c','w')).
//
// Used on the user-interface thread only.
#include "win32support/datacontainer.h"
#include "win32support/supportdefs.h"

// A window key: three characters and a zero low byte.
inline constexpr uint32 WindowKey(char a, char b, char c) { return MakeFourCC(a, b, c, '\0'); }

// The window whose client area is the frame interior that the window cascade
// stays inside; the application sets it once its main window exists.
extern void* gPRIVATE_prefs_interior_window_handle;

// Reads a window's client rectangle in its own coordinates, right and bottom
// inclusive (a client area of w x h pixels is (0, 0, w - 1, h - 1)); false when
// it cannot. The window layer installs it.
typedef bool (*InteriorClientRectGetter_t)(void* window, Rect_t* out);
void SetPrefsInteriorRectGetter(InteriorClientRectGetter_t getter);

class Preferences_t : public DataContainer_t {
 public:
  Preferences_t();
  ~Preferences_t() override;

  // Replaces the whole content with the blob stored under the key (creating the
  // key when absent). False, with the content unchanged, when there is no blob
  // yet or the stored one is refused (its size disagrees with "PrefsSize" or its
  // bytes are not a well-formed container).
  bool Load(const char* registry_key_name);
  // Stores "PrefsSize" and then "Prefs"; false when the store fails.
  bool Save(const char* registry_key_name);

  // The main window's rectangle ('MRCT'), created from the default when absent.
  Rect_t MainWindowRect(const Rect_t& default_rect);
  void SetMainWindowRect(const Rect_t& rect);
  // Whether the main window was maximised ('MFMX'), created as false when absent.
  bool MainWindowMaximized();
  void SetMainWindowMaximized(bool maximized);

  // The rectangle for a window about to open: where the window of that name
  // was last closed, or else the next cascaded default position of the key.
  Rect_t RecallWindowRect(uint32 key_name, const char* window_name, const Rect_t& default_rect);
  // Remembers a closing window's rectangle; the next new window of the key
  // opens 25 pixels right and down from it.
  void StoreWindowRect(uint32 key_name, const char* window_name, const Rect_t& rect);
  // The next cascaded position kept under one 'RECT' item.
  Rect_t NextWindowRect(uint32 item_name, const Rect_t& default_rect);

  // Replaces element 0 of a 'RECT' item (creating it).
  using DataContainer_t::SetRECT;
  void SetRECT(uint32 item_name, const Rect_t& rect);

 private:
  Rect_t CascadeStep(uint32 item_name, const Rect_t& default_rect);
  // Index of the name among the key's remembered windows, or -1.
  int32 FindWindowName(uint32 key_name, const char* window_name) const;
};
