#pragma once
// An owner-data report list view: the view stores no item texts, only a count
// and each item's selection, and asks for the texts of the items it paints.
// The deriving class answers GetItemText from its own data, so long lists
// (packet logs) are shown without being copied.
//
// On Qt the view is a QTreeView in report style (one column, no header, no
// tree decoration, uniform row heights) over a table model whose rows are the
// item count. Its requests reach the helper as the list view's notifications
// (LVN_GETDISPINFO before an item is painted, LVN_ODCACHEHINT with the range
// about to be painted, LVN_ODFINDITEM, LVN_KEYDOWN), sent as WM_NOTIFY to the
// owner window, which hands them to the helper (HandleNotify).
//
// User-interface thread only.
#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/ui/windowmessage.h"

class QFont;
class QTreeView;

// ---- List view notifications (ANSI forms) and their records ----------------------
inline constexpr uint32 LVN_FIRST = (uint32)-100;
inline constexpr uint32 LVN_ODCACHEHINT = LVN_FIRST - 13;
inline constexpr uint32 LVN_GETDISPINFOA = LVN_FIRST - 50;
inline constexpr uint32 LVN_ODFINDITEMA = LVN_FIRST - 52;
inline constexpr uint32 LVN_KEYDOWN = LVN_FIRST - 55;

inline constexpr uint32 LVIF_TEXT = 0x0001;
inline constexpr uint32 LVIF_IMAGE = 0x0002;
inline constexpr uint32 LVIF_STATE = 0x0008;
inline constexpr uint32 LVIF_INDENT = 0x0010;
inline constexpr uint32 LVIS_FOCUSED = 0x0001;
inline constexpr uint32 LVIS_SELECTED = 0x0002;

// The text buffer the view offers for one item (characters, terminator included).
inline constexpr int cListViewTextBufferSize = 260;

struct LVITEMA {
  uint32 mask;
  int iItem;
  int iSubItem;
  uint32 state;
  uint32 stateMask;
  char* pszText;
  int cchTextMax;
  int iImage;
  intptr_t lParam;
  int iIndent;
};
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};
struct NMLVCACHEHINT {
  NMHDR hdr;
  int iFrom;
  int iTo;
};
struct NMLVFINDITEMA {
  NMHDR hdr;
  int iStart;
  uint32 flags;
  const char* psz;
};
struct NMLVKEYDOWN {
  NMHDR hdr;
  uint16 wVKey;
  uint32 flags;
};

// Virtual keys the list view reports (Win32 values; letters and digits are
// their upper-case characters).
inline constexpr uint16 VK_BACK = 0x08;
inline constexpr uint16 VK_TAB = 0x09;
inline constexpr uint16 VK_RETURN = 0x0D;
inline constexpr uint16 VK_ESCAPE = 0x1B;
inline constexpr uint16 VK_SPACE = 0x20;
inline constexpr uint16 VK_PRIOR = 0x21;
inline constexpr uint16 VK_NEXT = 0x22;
inline constexpr uint16 VK_END = 0x23;
inline constexpr uint16 VK_HOME = 0x24;
inline constexpr uint16 VK_LEFT = 0x25;
inline constexpr uint16 VK_UP = 0x26;
inline constexpr uint16 VK_RIGHT = 0x27;
inline constexpr uint16 VK_DOWN = 0x28;
inline constexpr uint16 VK_INSERT = 0x2D;
inline constexpr uint16 VK_DELETE = 0x2E;
inline constexpr uint16 VK_F1 = 0x70;
// The virtual key of a Qt key (Qt::Key value); 0 for keys without one.
uint16 VirtualKeyFromQtKey(int qt_key);

// ---- Pure rules of the owner-data view (no Qt needed) ------------------------------
// Fills an LVN_GETDISPINFO record from the deriving class's answer: at most
// cchTextMax - 1 characters of the text (null: the empty text), the buffer's
// last character set to NUL, the indent when LVIF_INDENT is asked for.
void FillListViewDispInfo(LVITEMA& item, const char* text, int indent);
// Whether an item rectangle shows in the client rectangle (both with the
// right and bottom edges exclusive, as the view reports them): never in an
// empty client area; otherwise unless it lies wholly outside, the client's
// right and bottom edges counting as inside.
bool IsListItemRectVisible(const Rect_t& item, const Rect_t& client);
// The items that a viewport shows, for the cache hint: from the scroll offset
// (pixels above the viewport), the row height and the viewport height. False
// when no item shows (empty list, empty viewport or zero row height).
bool VisibleListItemRange(int32 scroll_offset, int32 row_height, int32 viewport_height, int32 count, int32& from,
                          int32& to);

class ListViewHelper_t : public ViewHelper_t {
 public:
  explicit ListViewHelper_t(MDIChildWindow_t* owner);
  virtual ~ListViewHelper_t();
  ListViewHelper_t(const ListViewHelper_t&) = delete;
  ListViewHelper_t& operator=(const ListViewHelper_t&) = delete;

  // ---- Virtual operations ------------------------------------------------------
  // LVN_GETDISPINFO, LVN_ODCACHEHINT, LVN_ODFINDITEM and LVN_KEYDOWN.
  bool HandleNotify(const NMHDR* header, intptr_t& result) override;
  // The items from .. to are about to be painted.
  virtual void CacheHint(int from, int to);
  // The item's text (owned by the deriving class, or null) and indent.
  virtual void GetItemText(int item, const char*& text, int& indent) = 0;
  // A key pressed in the view; true when handled.
  virtual bool OnKeyDown(uint16 virtual_key);

  // ---- Operations -------------------------------------------------------------
  // Creates the view at the frame (in the parent's coordinates, inclusive)
  // with one column full_width pixels wide.
  void Create(WindowHandle_t parent, const Rect_t& frame, uint16 full_width);
  // A fixed-pitch font with these cell sizes; once, after Create.
  void SetFixedFont(int32 cell_width, int32 cell_height);
  // Suspends (false) or resumes (true) painting; texts asked for while it was
  // suspended are painted once it resumes.
  void SetRedraw(bool redraw);
  void SetItemCount(int count);
  void AppendItems(int count);
  void RemoveLastItems(int count);
  void InsertItems(int count);
  void DeleteItems(int count);
  void InsertItem(int index);
  void DeleteItem(int index);
  int GetItemCount();
  bool IsItemVisible(int index);
  int GetCountPerPage();
  int GetTopIndex();
  void EnsureVisible(int index);
  int GetSelectedCount();
  bool IsItemSelected(int index);
  void SetItemSelected(int index, bool selected);
  // Clears the selection and the focus mark of every item.
  void DeselectAll();

  // The view (null before Create).
  QTreeView* View() const;
  bool IsRedrawEnabled() const { return m_redraw_enabled; }
  bool WasTextRequestedWhileFrozen() const { return m_text_requested_while_frozen; }

  // Used by the view and its model: sends a notification record to the owner
  // window (or straight to HandleNotify without one) and answers its result.
  intptr_t SendNotify(NMHDR* header);

 private:
  class Model_t;
  class View_t;
  class Delegate_t;

  QFont* m_font;
  bool m_redraw_enabled;
  bool m_text_requested_while_frozen;
  Model_t* m_model;
};
