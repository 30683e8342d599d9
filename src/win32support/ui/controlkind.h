#pragma once
// Control kinds: every widget of the window framework stands for one Win32
// control ("BUTTON", "COMBOBOX", "EDIT", "STATIC", "LISTBOX", "SysListView32")
// with the Win32 style bits the window code reasons about (tab stop, group,
// multi-line, want-return, read-only, drop-down, button type, ...).
//
// The window handle of the framework is the widget itself. A widget made by
// CreateControlWindow carries its kind, style and control identifier; any
// other widget gets a kind and style derived from its Qt type, so that code
// asking "is this an edit with ES_WANTRETURN?" works for every widget.
//
// Live state is never stored twice: WS_VISIBLE, WS_DISABLED and ES_READONLY
// are read from (and written to) the widget itself.
//
// The pure rules below take a class name or kind and a style and need no
// QApplication; so do the dialog-unit conversion with explicit base units and
// the reference text metrics.
#include <string>

#include "win32support/supportdefs.h"

class QFont;
class QWidget;

// The framework's window handle (HWND): the widget.
typedef QWidget* WindowHandle_t;

// ---- Window styles (Win32 values) -----------------------------------------
inline constexpr uint32 WS_CHILD = 0x40000000;
inline constexpr uint32 WS_VISIBLE = 0x10000000;
inline constexpr uint32 WS_DISABLED = 0x08000000;
inline constexpr uint32 WS_BORDER = 0x00800000;
inline constexpr uint32 WS_VSCROLL = 0x00200000;
inline constexpr uint32 WS_HSCROLL = 0x00100000;
inline constexpr uint32 WS_GROUP = 0x00020000;
inline constexpr uint32 WS_TABSTOP = 0x00010000;
inline constexpr uint32 WS_EX_CLIENTEDGE = 0x00000200;

// Button types: the low four bits of a "BUTTON" style.
inline constexpr uint32 BS_PUSHBUTTON = 0x0;
inline constexpr uint32 BS_DEFPUSHBUTTON = 0x1;
inline constexpr uint32 BS_CHECKBOX = 0x2;
inline constexpr uint32 BS_AUTOCHECKBOX = 0x3;
inline constexpr uint32 BS_RADIOBUTTON = 0x4;
inline constexpr uint32 BS_3STATE = 0x5;
inline constexpr uint32 BS_AUTO3STATE = 0x6;
inline constexpr uint32 BS_GROUPBOX = 0x7;
inline constexpr uint32 BS_USERBUTTON = 0x8;
inline constexpr uint32 BS_AUTORADIOBUTTON = 0x9;
inline constexpr uint32 BS_OWNERDRAW = 0xB;
inline constexpr uint32 BS_TYPEMASK = 0xF;

// Edit styles.
inline constexpr uint32 ES_MULTILINE = 0x0004;
inline constexpr uint32 ES_AUTOVSCROLL = 0x0040;
inline constexpr uint32 ES_AUTOHSCROLL = 0x0080;
inline constexpr uint32 ES_READONLY = 0x0800;
inline constexpr uint32 ES_WANTRETURN = 0x1000;

// Combo box styles: the low two bits are the kind.
inline constexpr uint32 CBS_SIMPLE = 0x0001;
inline constexpr uint32 CBS_DROPDOWN = 0x0002;
inline constexpr uint32 CBS_DROPDOWNLIST = 0x0003;
inline constexpr uint32 CBS_SORT = 0x0100;

// List box styles.
inline constexpr uint32 LBS_NOTIFY = 0x0001;
inline constexpr uint32 LBS_SORT = 0x0002;
inline constexpr uint32 LBS_MULTIPLESEL = 0x0008;
inline constexpr uint32 LBS_EXTENDEDSEL = 0x0800;

// List view styles.
inline constexpr uint32 LVS_REPORT = 0x0001;
inline constexpr uint32 LVS_SHOWSELALWAYS = 0x0008;
inline constexpr uint32 LVS_OWNERDATA = 0x1000;
inline constexpr uint32 LVS_NOCOLUMNHEADER = 0x4000;

// ---- Control notifications (the high word of a WM_COMMAND's wParam) -------
inline constexpr uint16 BN_CLICKED = 0;
inline constexpr uint16 CBN_SELCHANGE = 1;
inline constexpr uint16 LBN_SELCHANGE = 1;
inline constexpr uint16 LBN_DBLCLK = 2;
inline constexpr uint16 CBN_EDITCHANGE = 5;
inline constexpr uint16 CBN_DROPDOWN = 7;
inline constexpr uint16 CBN_CLOSEUP = 8;
inline constexpr uint16 EN_CHANGE = 0x0300;

// Dialog command identifiers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// ---- Kinds ------------------------------------------------------------------
enum ControlKind_t : uint8 {
  eCK_none = 0,    // not a control (windows, containers, viewports)
  eCK_button,      // "BUTTON": push button, check box, radio button, group box by style
  eCK_combo_box,   // "COMBOBOX"
  eCK_edit,        // "EDIT"
  eCK_static,      // "STATIC"
  eCK_list_box,    // "LISTBOX"
  eCK_list_view,   // "SysListView32"
};

// ---- Pure rules (no Qt needed) ----------------------------------------------
// The Win32 class name of a kind; "" for eCK_none.
const char* ControlKindClassName(ControlKind_t kind);
// The kind of a class name, ignoring case; eCK_none for an unknown name or null.
ControlKind_t ControlKindFromClassName(const char* class_name);
// The button type of a style (BS_PUSHBUTTON ... BS_OWNERDRAW).
inline constexpr uint32 ButtonType(uint32 style) { return style & BS_TYPEMASK; }
// A combo box whose edit field the user may type into (CBS_DROPDOWN as the low two bits).
inline constexpr bool IsEditableComboStyle(uint32 style) { return (style & 0x3) == CBS_DROPDOWN; }
// Enter is the edit's own key: a multi-line edit that asked for it. A single-line
// edit cannot hold a line break, so ES_WANTRETURN alone means nothing to it.
bool EditWantsReturn(ControlKind_t kind, uint32 style);
// Copies the class name like GetClassName: at most size - 1 characters and the
// terminator; answers the number of characters copied (0 when size is 0 or the
// buffer is null).
int CopyClassName(const char* class_name, char* buffer, int size);

// ---- Widgets ----------------------------------------------------------------
// The widget's kind: as set by CreateControlWindow / SetControlKind, else from
// its Qt type (push, check, radio and group buttons are eCK_button; a line edit
// or plain text edit is eCK_edit; a list widget or list view is eCK_list_box; a
// table or tree view is eCK_list_view; a label is eCK_static). Null: eCK_none.
ControlKind_t GetControlKind(const QWidget* widget);
// ControlKindClassName of GetControlKind.
const char* GetControlClassName(const QWidget* widget);
// GetClassName: CopyClassName of the widget's class name.
int GetControlClassName(const QWidget* widget, char* buffer, int size);

// The Win32 style of the widget: the stored style bits (or those its Qt type
// implies), with WS_CHILD for a widget with a parent, WS_VISIBLE when it would
// be visible once its parent is (isVisibleTo), WS_DISABLED when it is disabled
// by itself, ES_READONLY from a read-only edit, and for a Qt widget without a
// stored style WS_TABSTOP when its focus policy takes Tab.
uint32 GetControlStyle(const QWidget* widget);
bool HasControlStyle(const QWidget* widget, uint32 bits);
// Records kind and style (SetWindowLong GWL_STYLE): applies what the widget can
// show (WS_DISABLED, ES_READONLY, the button's default mark, combo editability,
// list box selection mode, the focus policy: controls take the focus by a
// click, and by Qt's own Tab only with WS_TABSTOP). WS_VISIBLE is not applied
// (shown by the creator).
void SetControlKind(QWidget* widget, ControlKind_t kind, uint32 style);
void SetControlStyle(QWidget* widget, uint32 style);

// Control identifiers (GetDlgCtrlID / GetDlgItem). 0 means none.
void SetControlId(QWidget* widget, int id);
int GetControlId(const QWidget* widget);
// The first direct child widget of parent with the identifier, or null.
QWidget* FindControlById(const QWidget* parent, int id);

// CreateWindowEx for controls: the widget that stands for class_name with this
// style, placed at (x, y) with the size, child of parent, shown when the style
// has WS_VISIBLE. "BUTTON" gives a push button, check box (three-state for
// BS_3STATE/BS_AUTO3STATE), radio button or group box by the button type;
// "COMBOBOX" an editable combo box for CBS_DROPDOWN, else a list-only one
// (kept sorted on insertion with CBS_SORT); "EDIT" a line edit, or a plain text
// edit with ES_MULTILINE, framed with WS_EX_CLIENTEDGE or WS_BORDER; "STATIC" a
// label; "LISTBOX" a list widget (multi-selection with LBS_MULTIPLESEL). The
// widget reports its notifications (below). Unknown classes give null.
QWidget* CreateControlWindow(const char* class_name, const char* text, uint32 style, uint32 ex_style, int x,
                             int y, int width, int height, QWidget* parent, int id);

// ---- Window texts (GetWindowText / SetWindowText) ----------------------------
// Buttons, group boxes and labels: their label. Edits: their content, with
// "\r\n" line ends for a multi-line edit (the widget itself holds "\n").
// Combo boxes: the edit field's text, or the selected item's text for a
// list-only box (empty without a selection). Anything else: the window title.
std::string GetWindowText(const QWidget* widget);
// Answers false for a null widget. A null text is the empty text.
bool SetWindowText(QWidget* widget, const char* text);

// EM_SETSEL / CB_SETEDITSEL: selects characters first .. last - 1 of an edit or
// of a combo box's edit field, last -1 meaning the end; first -1 removes the
// selection. Makes the caret visible (EM_SCROLLCARET). Answers false for a
// widget with no edit field.
bool SetEditSelection(QWidget* widget, int first, int last);

// ---- Notifications ------------------------------------------------------------
// A window that wants its controls' WM_COMMAND notifications sets a sink; a
// control reports to the nearest ancestor with one. Controls made by
// CreateControlWindow are hooked; HookControlNotifications hooks any other
// widget once (push/check/radio buttons BN_CLICKED; combo boxes CBN_SELCHANGE on
// a user's choice, CBN_EDITCHANGE on a user's edit, CBN_DROPDOWN/CBN_CLOSEUP
// only for combo boxes made by CreateControlWindow; edits EN_CHANGE on every
// change; list boxes with LBS_NOTIFY LBN_SELCHANGE on a user's change and
// LBN_DBLCLK). An auto radio button that is clicked becomes checked and clears
// the other radio buttons of its group: the siblings from the nearest one at or
// before it with WS_GROUP up to the next one with WS_GROUP (child order).
class ControlNotifySink_t {
 public:
  virtual ~ControlNotifySink_t() = default;
  // control: the notifying widget; id: its identifier; code: as above.
  virtual void ControlNotify(QWidget* control, int id, uint16 code) = 0;
};
// The sink is not owned; clear it (null) before it goes.
void SetControlNotifySink(QWidget* window, ControlNotifySink_t* sink);
ControlNotifySink_t* GetControlNotifySink(const QWidget* window);
void HookControlNotifications(QWidget* control);
// While one of these lives, programmatic changes by the framework's own helpers
// (adding, selecting, deleting items) send no selection notifications.
class ControlNotifySuppress_t {
 public:
  ControlNotifySuppress_t();
  ~ControlNotifySuppress_t();
  ControlNotifySuppress_t(const ControlNotifySuppress_t&) = delete;
  ControlNotifySuppress_t& operator=(const ControlNotifySuppress_t&) = delete;
};
bool AreControlNotificationsSuppressed();

// ---- Text metrics -------------------------------------------------------------
// How texts of the default GUI font measure (GetTextExtentPoint32) and the
// dialog base units of the dialog font. Injectable, so that layouts computed in
// tests do not depend on the fonts installed.
class TextMetrics_t {
 public:
  virtual ~TextMetrics_t() = default;
  // Width and height in pixels of the text in the default GUI font; the empty
  // text has width 0 and the font's height.
  virtual void TextExtent(const char* text, int32& width, int32& height) const = 0;
  // Dialog base units: the average character width and the character height
  // of the dialog font; 4 horizontal and 8 vertical dialog units are one each.
  virtual int32 DialogBaseUnitX() const = 0;
  virtual int32 DialogBaseUnitY() const = 0;
};

// Reference metrics: every character 6 pixels wide, text 13 pixels high, base
// units 6 x 13 (the classic 8-point dialog font at 96 dots per inch).
class ReferenceTextMetrics_t : public TextMetrics_t {
 public:
  void TextExtent(const char* text, int32& width, int32& height) const override;
  int32 DialogBaseUnitX() const override { return 6; }
  int32 DialogBaseUnitY() const override { return 13; }
};

// The default GUI font (the stock DEFAULT_GUI_FONT): the application font's
// family at 8 points. Needs a QApplication.
QFont DefaultGuiFont();

// The metrics in use: the default GUI font's own (needs a QApplication) until
// others are set. The caller keeps ownership; null restores the font's own.
const TextMetrics_t& GetTextMetrics();
void SetTextMetrics(const TextMetrics_t* metrics);

// Dialog units to pixels with the metrics in use: x * base X / 4 and
// y * base Y / 8, rounded to nearest (MulDiv).
int32 DialogUnitsToPixelsX(int32 units);
int32 DialogUnitsToPixelsY(int32 units);
// The same with explicit base units (pure).
int32 DialogUnitsToPixels(int32 units, int32 base_unit, int32 units_per_base);
