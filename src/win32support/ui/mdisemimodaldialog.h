#pragma once
// A tool window that behaves like a dialog: a column of dismissal buttons at
// its right, Enter and Escape standing for two of them, and input to the one
// window that owns it (or, without an owner, to every other window) blocked
// while it exists. It never runs an event loop of its own: the blocked
// window's message filter swallows that window's input and activates the
// dialog instead (MDIChildWindow_t::IsBlockedBySemiModalDialog,
// MDIApplication_t::TopSemiModalDialog). The dialog is in its owner's (or the
// application's) list from its constructor to its destructor.
#include <memory>

#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/mdichildwindow.h"

class MDISemiModalDialog_t : public MDIChildWindow_t {
 public:
  // The frame goes through ClampToInterior. Owner null: application-wide.
  MDISemiModalDialog_t(const CreateInfo_t& info, MDIChildWindow_t* owner);
  ~MDISemiModalDialog_t() override;

  // Creates count buttons in a column 20 pixels right of the content frame,
  // the first at its top, each a standard-width tall button 6 pixels below the
  // one before; default_index is the one Enter stands for (and is drawn as
  // the default), cancel_index the one Escape stands for; an index not below
  // count stands for none. Returns the rectangle enclosing the buttons.
  Rect_t CreateDismissalButtons(const char* const* labels, uint8 count, uint8 default_index, uint8 cancel_index,
                                const Rect_t& content);
  uint8 DismissalButtonCount() const { return m_num_dismissal_buttons; }
  WindowHandle_t DismissalButton(uint8 index) const;

  // Keeps a frame inside the MDI client with a 10-pixel margin, moving it
  // without changing its size; the left margin wins.
  static Rect_t ClampToInterior(const Rect_t& frame);
  // The same against a client rectangle given with right and bottom exclusive.
  static Rect_t ClampToClient(const Rect_t& frame, const Rect_t& client);
  // Centres the frame over the owner's frame (when there is an owner), clamps
  // it and applies it.
  void PositionOverOwner(Rect_t frame);

  // The window this dialog blocks: null for an application-wide dialog, and
  // null once the owner has gone (IsDetached).
  MDIChildWindow_t* Owner() const { return IsDetached() ? nullptr : m_owner; }
  bool IsDetached() const { return m_owner == DetachedMark(); }
  bool IsComboListDropped() const { return m_combo_list_dropped; }
  uint8 DefaultIndex() const { return m_default_index; }
  uint8 CancelIndex() const { return m_cancel_index; }

  // ---- Virtual operations --------------------------------------------------------
  bool HandleMessage(WindowHandle_t window, QEvent* event) override;
  // The dialog's input filter: the child window's own, the navigation keys,
  // then Enter and Escape (a want-return edit keeps Enter; an open combo list
  // keeps both).
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnActivate(bool activate) override;
  // A dismissal button dismisses with its index; answers false.
  bool OnButtonClicked(WindowHandle_t control, int id) override;
  // Reads the dialog's entries and usually closes the dialog.
  virtual void OnDismiss(uint8 button_index) = 0;

 protected:
  void OwnerDetached() override;
  bool IsDismissalButton(WindowHandle_t control) const override;

 private:
  static MDIChildWindow_t* DetachedMark() { return reinterpret_cast<MDIChildWindow_t*>(intptr_t(-1)); }
  static CreateInfo_t ClampedInfo(const CreateInfo_t& info);

  MDIChildWindow_t* m_owner;
  uint8 m_num_dismissal_buttons;
  uint8 m_default_index;
  uint8 m_cancel_index;
  WindowHandle_t* m_dismissal_button_handles;
  bool m_combo_list_dropped;
  // A click's dismissal waits for the event loop (see OnButtonClicked).
  bool m_click_dismiss_pending = false;
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
