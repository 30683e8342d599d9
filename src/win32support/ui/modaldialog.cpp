// Modal dialogs from templates built in code, on QDialog with a nested event
// loop, and the dialog procedure that turns their controls' notifications into
// virtual handlers.
#include "win32support/ui/modaldialog.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

#include <map>

#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

// Connects a ModalDialog_t object with the window built for it and runs that window until it has a
// result. Run parks the object in ms_current_init, DialogBox creates the controls and sends
// WM_INITDIALOG, and DialogProc then binds the two and enters the object in ms_open_dialogs. Later
// notifications and dialog keys arrive as WM_COMMAND, and DialogProc finds the object by its
// window and calls HandleMessage. EndDialog stores the result and stops the loop, after which Run
// unlists the object. Just one object can wait for its window at a time, so a nested Run must come
// after the outer dialog's WM_INITDIALOG has reached DialogProc.
ModalDialog_t* ModalDialog_t::ms_current_init = nullptr;
List_t<ModalDialog_t> ModalDialog_t::ms_open_dialogs(8);

namespace {

// The map is built on first use, so a registration made during static initialisation of another
// source file finds it ready.
std::map<uint16, const DialogTemplate_t*>& Templates() {
  static std::map<uint16, const DialogTemplate_t*> s_templates;
  return s_templates;
}

// The screen rectangle of a window (GetWindowRect): a top-level window's frame,
// or a child widget's area in screen coordinates.
QRect ScreenRect(const QWidget* widget) {
  // The frame includes title bar and borders, so centring uses the size seen on screen. A child's
  // own position is relative to its parent and has to be mapped.
  if (widget->isWindow()) return widget->frameGeometry();
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The dialog window of a modal dialog: built from its template, it hands its
// controls' notifications and the dialog keys to the dialog procedure and ends
// only through EndDialog.
class DialogBoxWindow_t : public QDialog, public ControlNotifySink_t {
 public:
  explicit DialogBoxWindow_t(QWidget* parent)
      : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    SetControlNotifySink(this, this);
  }
  // The sink is removed before the base destructor deletes the child controls, when this class's
  // ControlNotify can no longer be called.
  ~DialogBoxWindow_t() override { SetControlNotifySink(this, nullptr); }

  void ControlNotify(QWidget* control, int id, uint16 code) override {
    // The identifier is cut to 16 bits to fit the low word, so an item with -1 reports as 65535.
    ModalDialog_t::DialogProc(this, WM_COMMAND, MakeWParam((uint16)id, code), (intptr_t)control);
  }

  // Called during WM_INITDIALOG, this just records the result, because there is no loop to stop
  // yet; Execute then sees m_ended and skips exec. The value travels in m_result and not through
  // done, whose int may be narrower than intptr_t.
  void End(intptr_t result) {
    m_result = result;
    m_ended = true;
    if (m_running) done(0);
  }

  // Runs the nested loop unless the dialog ended while it was initialised.
  intptr_t Execute() {
    if (!m_ended) {
      m_running = true;
      exec();
      m_running = false;
    }
    return m_result;
  }

  // A multi-line edit without ES_WANTRETURN leaves Enter to the dialog.
  void WatchEdit(QWidget* edit) { edit->installEventFilter(this); }

 protected:
  // Returning true keeps the key from the edit, which would otherwise insert a line. The style is
  // read at each key press, so an edit given ES_WANTRETURN later gets its Enter back.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          !EditWantsReturn(GetControlKind((QWidget*)watched), GetControlStyle((QWidget*)watched))) {
        PressEnter();
        return true;
      }
    }
    return QDialog::eventFilter(watched, event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    // Enter on the keypad carries KeypadModifier and must still count as Enter, and Shift is
    // tolerated too. Combinations with Ctrl, Alt or Meta are left to QDialog.
    if (event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) {
      QDialog::keyPressEvent(event);
      return;
    }
    switch (event->key()) {
      case Qt::Key_Escape:
        Command(IDCANCEL);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        PressEnter();
        return;
      default:
        QDialog::keyPressEvent(event);
    }
  }

  // The close box stands for Cancel, as the dialog manager has it.
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event stops Qt from closing the window by itself; it goes when EndDialog is
    // called for the command.
    event->ignore();
    Command(IDCANCEL);
  }
  // Qt's own ways of finishing a dialog are turned into commands as well. Left to QDialog, they
  // would end exec with m_result still 0 and without asking OnOK.
  void reject() override { Command(IDCANCEL); }
  void accept() override { Command(IDOK); }

 private:
  // Enter: the focused push button, else the default push button, else IDOK.
  void PressEnter() {
    QWidget* focus = focusWidget();
    if (focus != nullptr && GetControlKind(focus) == eCK_button) {
      uint32 type = ButtonType(GetControlStyle(focus));
      // A focused check box or radio button does not take Enter; the search for the default button
      // follows instead.
      if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
        Command(GetControlId(focus));
        return;
      }
    }
    // Looks at direct children in Qt's child order and takes the first default push button.
    for (QObject* child : children()) {
      QWidget* widget = qobject_cast<QWidget*>(child);
      if (widget != nullptr && GetControlKind(widget) == eCK_button &&
          ButtonType(GetControlStyle(widget)) == BS_DEFPUSHBUTTON) {
        Command(GetControlId(widget));
        return;
      }
    }
    Command(IDOK);
  }

  // The control may be null when the dialog has no button with this identifier. HandleMessage
  // settles IDOK and IDCANCEL by identifier before it looks at the handle, so Escape works without
  // a Cancel button.
  void Command(int id) {
    QWidget* control = FindControlById(this, id);
    ModalDialog_t::DialogProc(this, WM_COMMAND, MakeWParam((uint16)id, BN_CLICKED), (intptr_t)control);
  }

  intptr_t m_result = 0;
  bool m_ended = false;
  bool m_running = false;
};

// DialogBoxParam: builds the template's dialog, sends WM_INITDIALOG through
// the dialog procedure and runs the dialog's own event loop until EndDialog.
// -1 when there is no such template.
intptr_t DialogBox(uint16 template_id, QWidget* parent) {
  const DialogTemplate_t* dialog_template = FindDialogTemplate(template_id);
  if (dialog_template == nullptr) {
    LogDebugMessage("No dialog template %u\n", (unsigned)template_id);
    return -1;
  }
  // The window lives on the stack: it and its controls are destroyed when this function returns,
  // so handlers must not keep control handles beyond that.
  DialogBoxWindow_t dialog(parent);
  dialog.setWindowTitle(QString::fromUtf8(dialog_template->caption ? dialog_template->caption : ""));
  dialog.setFont(DefaultGuiFont());
  dialog.setFixedSize(DialogUnitsToPixelsX(dialog_template->cx), DialogUnitsToPixelsY(dialog_template->cy));
  for (int i = 0; i < dialog_template->item_count; ++i) {
    const DialogItemTemplate_t& item = dialog_template->items[i];
    uint32 style = item.style | WS_CHILD | WS_VISIBLE;
    QWidget* control = CreateControlWindow(item.class_name, item.text, style, item.ex_style,
                                           DialogUnitsToPixelsX(item.x), DialogUnitsToPixelsY(item.y),
                                           DialogUnitsToPixelsX(item.cx), DialogUnitsToPixelsY(item.cy), &dialog,
                                           item.id);
    ASSERT_TEXT(control != nullptr, "CreateWindowEx of a dialog item");
    // An item that cannot be created is left out, and the rest of the dialog still opens.
    if (control == nullptr) continue;
    control->setFont(DefaultGuiFont());
    if (GetControlKind(control) == eCK_edit && (style & ES_MULTILINE) && !(style & ES_WANTRETURN))
      dialog.WatchEdit(control);
  }
  // Sent after the last control exists, so InitDialog can fill them all, and before Execute, so a
  // dialog that ends itself there returns its result without being shown.
  ModalDialog_t::DialogProc(&dialog, WM_INITDIALOG, 0, 0);
  return dialog.Execute();
}

}  // namespace

// ---- Templates and dialog calls ------------------------------------------------------

void RegisterDialogTemplate(uint16 id, const DialogTemplate_t* dialog_template) {
  Templates()[id] = dialog_template;
}

const DialogTemplate_t* FindDialogTemplate(uint16 id) {
  // A lookup with find leaves the map unchanged, where operator[] would add a null entry for an
  // unknown identifier.
  auto found = Templates().find(id);
  return found == Templates().end() ? nullptr : found->second;
}

// Does not destroy the window: control returns to the caller, and the dialog's controls can still
// be read until the handler has returned and the loop unwinds.
void EndDialog(WindowHandle_t dialog, intptr_t result) {
  auto* window = dynamic_cast<DialogBoxWindow_t*>(dialog);
  ASSERT_TEXT(window != nullptr, "EndDialog( (HWND)m_dialog_handle, result )");
  if (window != nullptr) window->End(result);
}

WindowHandle_t GetDlgItem(WindowHandle_t dialog, int id) { return FindControlById(dialog, id); }

// ---- ModalDialog_t -----------------------------------------------------------------------

ModalDialog_t::ModalDialog_t() : m_dialog_handle(nullptr), m_parent_handle(nullptr) {}

ModalDialog_t::~ModalDialog_t() = default;

uint16 ModalDialog_t::Run(void* instance, WindowHandle_t parent, uint16 template_id) {
  // Messages that arrive while this dialog's own loop runs must drain there.
  if (g_message_drain_flag != nullptr) *g_message_drain_flag = false;
  ASSERT_TEXT(ms_current_init == nullptr, "One dialog must finish initializing before another is created");
  // Must be set before DialogBox, since DialogProc picks the object up from here while DialogBox
  // is still running.
  ms_current_init = this;
  m_parent_handle = parent;
  intptr_t result = DialogBox(template_id, parent);
  ASSERT(result != -1);
  ASSERT(ms_current_init == nullptr);
  // A dialog that never initialised must not block every later one.
  if (ms_current_init == this) ms_current_init = nullptr;
  // The caller may destroy this object once Run returns, and DialogProc reads the listed objects
  // on its search, so the entry has to go first.
  ms_open_dialogs.RemoveItem(this);
  // The window is gone with the loop.
  m_dialog_handle = nullptr;
  ASSERT((result & 0xFFFF0000) == 0);
  // Only the low 16 bits survive: IDOK and IDCANCEL pass unchanged, while the -1 of an unknown
  // template comes back as 65535 if the assertions let it through.
  return (uint16)result;
}

intptr_t ModalDialog_t::DialogProc(WindowHandle_t window, uint32 message, uintptr_t wparam, intptr_t lparam) {
  if (message == WM_INITDIALOG) {
    ASSERT(ms_current_init && !ms_current_init->m_dialog_handle);
    if (ms_current_init != nullptr && ms_current_init->m_dialog_handle == nullptr) {
      ms_current_init->m_dialog_handle = window;
      // Listed before the search below, so that this same WM_INITDIALOG already reaches the
      // object.
      ms_open_dialogs.AddItem(ms_current_init);
      // Cleared before InitDialog is called, which allows InitDialog to run another dialog.
      ms_current_init = nullptr;
    }
  }
  for (int32 i = 0; i < ms_open_dialogs.CountItems(); ++i) {
    ModalDialog_t* dialog = ms_open_dialogs.ItemAt(i);
    // Returns straight from the call because the handler may have run a nested dialog and so
    // changed the list being walked. A window that is not listed gets 0.
    if (dialog->m_dialog_handle == window) return dialog->HandleMessage(message, wparam, lparam) ? 1 : 0;
  }
  return 0;
}

bool ModalDialog_t::HandleMessage(uint32 message, uintptr_t wparam, intptr_t lparam) {
  if (message == WM_INITDIALOG) {
    // A failed check skips the centring alone; InitDialog is called regardless.
    bool ok = m_dialog_handle != nullptr;
    QRect parent_rect;
    if (m_parent_handle != nullptr) {
      parent_rect = ScreenRect(m_parent_handle);
    } else {
      QScreen* screen = QGuiApplication::primaryScreen();
      ok = ok && screen != nullptr;
      // Without a parent the dialog is centred in the primary screen's available area, which
      // leaves out the task bar.
      if (screen != nullptr) parent_rect = screen->availableGeometry();
    }
    ASSERT_TEXT(ok, "GetWindowRect( (HWND)m_parent_handle, &parent_rect )");
    if (ok) {
      // A parent at x 100, 800 wide, and a dialog 300 wide give 100 + 250 = 350. A dialog 1000
      // wide gives 100 - 100 = 0, overlapping the parent equally on both sides.
      QRect own = ScreenRect(m_dialog_handle);
      // Win32 rectangles: right and bottom exclusive, so right - left is the width.
      int x = parent_rect.x() + (parent_rect.width() - own.width()) / 2;
      int y = parent_rect.y() + (parent_rect.height() - own.height()) / 2;
      m_dialog_handle->move(x, y);
    }
    InitDialog();
    return false;
  }
  if (message != WM_COMMAND) return false;

  uint16 code = HighWord(wparam);
  uint16 id = LowWord(wparam);
  WindowHandle_t control = (WindowHandle_t)lparam;
  switch (code) {
    case BN_CLICKED: {
      // IDOK and IDCANCEL come before the handle check, since Enter, Escape and the close box may
      // send them with no control. OnOK can refuse and keep the dialog open; Cancel is not asked.
      if (id == IDOK) {
        if (OnOK()) EndDialog(m_dialog_handle, IDOK);
        return true;
      }
      if (id == IDCANCEL) {
        EndDialog(m_dialog_handle, IDCANCEL);
        return true;
      }
      WindowHandle_t button_handle = control;
      ASSERT(button_handle != NULL);
      if (button_handle == nullptr) return false;
      // The button type in the style picks the handler, so the template decides which virtual is
      // called. Other types, such as group boxes, are reported as not handled.
      switch (ButtonType(GetControlStyle(button_handle))) {
        case BS_PUSHBUTTON:
        case BS_DEFPUSHBUTTON:
          return OnButtonClicked(button_handle, id);
        case BS_AUTOCHECKBOX:
          return OnCheckBoxClicked(button_handle, id);
        case BS_AUTORADIOBUTTON:
          return OnRadioButtonClicked(button_handle, id);
        default:
          return false;
      }
    }
    case CBN_SELCHANGE: {
      // The index is fetched here so that handlers receive a valid selection; a combo box with
      // nothing selected is not passed on.
      int index = ControlCalls::ComboGetCurSel(control);
      ASSERT(index != CB_ERR);
      if (index == CB_ERR) return false;
      return OnSelectionChanged(control, id, index);
    }
    case CBN_EDITCHANGE:
      return OnEditChanged(control, id);
    default:
      return false;
  }
}

// The defaults answer false, meaning not handled, so a dialog overrides just the notifications it
// uses.
bool ModalDialog_t::OnRadioButtonClicked(WindowHandle_t, uint16) { return false; }
bool ModalDialog_t::OnCheckBoxClicked(WindowHandle_t, uint16) { return false; }
bool ModalDialog_t::OnButtonClicked(WindowHandle_t, uint16) { return false; }
bool ModalDialog_t::OnSelectionChanged(WindowHandle_t, uint16, int) { return false; }
bool ModalDialog_t::OnEditChanged(WindowHandle_t, uint16) { return false; }

void ModalDialog_t::ReportInvalidEntry(WindowHandle_t control, const char* title, const char* message,
                                       bool is_combo_box) {
  // The message box blocks until it is answered, so selection and focus are set afterwards and
  // stay with the faulty control.
  uint32 answer = ShowMessageBox(m_dialog_handle, title, message, eMBI_warning, eMBB_ok);
  ASSERT(answer == eMBA_ok);
  if (is_combo_box) {
    // The range 0 to -1 selects the whole text, so typing replaces it. The two branches differ
    // only in that the combo box's result is checked.
    bool selected = SetEditSelection(control, 0, -1);
    ASSERT_TEXT(selected, "SendMessage( (HWND)control, CB_SETEDITSEL, 0, MAKELPARAM(0, -1) )");
  } else {
    SetEditSelection(control, 0, -1);
  }
  if (control != nullptr) control->setFocus(Qt::OtherFocusReason);
}

// The two flags feed the assertions alone: a mismatch with the template's style is reported, but
// the text is added either way.
int ModalDialog_t::AddComboBoxItem(WindowHandle_t combo_box, const char* text, bool is_sorted, bool user_can_edit) {
  uint32 style = GetControlStyle(combo_box);
  bool is_sorted_debug_check = (style & CBS_SORT) != 0;
  ASSERT(style != 0 && is_sorted == is_sorted_debug_check);
  bool user_edit_debug_check = IsEditableComboStyle(style);
  ASSERT(user_can_edit == user_edit_debug_check);
  return ComboBoxAddString(combo_box, text);
}

void ModalDialog_t::CheckRadioButton(int first_id, int last_id, int check_id) {
  bool found = false;
  // Both ends belong to the range, and identifiers without a control are skipped. For 10 to 12
  // with check_id 11, buttons 10 and 12 are cleared and 11 is checked; a check_id outside the
  // range clears them all and trips the assertion below.
  for (int id = first_id; id <= last_id; ++id) {
    WindowHandle_t button = GetDlgItem(m_dialog_handle, id);
    if (button == nullptr) continue;
    ControlCalls::ButtonSetCheck(button, id == check_id ? BST_CHECKED : BST_UNCHECKED);
    if (id == check_id) found = true;
  }
  ASSERT_TEXT(m_dialog_handle != nullptr && found,
              "CheckRadioButton( (HWND)m_dialog_handle, first_id, last_id, check_id )");
}

int ModalDialog_t::GetCheckedRadioButton(int first_id, int last_id) {
  // Identifiers start above 0, which leaves 0 free to mean that no button is checked.
  ASSERT(first_id > 0 && first_id < last_id && last_id < 0xFFFF);
  int checked_id = 0;
  for (int item_id = first_id; item_id <= last_id; ++item_id) {
    WindowHandle_t item_handle = GetDlgItem(m_dialog_handle, item_id);
    ASSERT(item_handle);
    if (item_handle == nullptr) continue;
    uint32 style = GetControlStyle(item_handle);
    ASSERT((style & 0x0000000F) == BS_AUTORADIOBUTTON);
    bool first_in_group = (style & WS_GROUP) != 0;
    // WS_GROUP starts a new group, so it belongs on the first button alone; on a later one it
    // would split the range into groups with a checked button each.
    ASSERT(first_in_group == (item_id == first_id));
    if (ControlCalls::ButtonGetCheck(item_handle) == BST_CHECKED) {
      ASSERT(!checked_id);
      // If several buttons are checked and the assertion lets it pass, the last one in the range
      // is returned.
      checked_id = item_id;
    }
  }
  return checked_id;
}
