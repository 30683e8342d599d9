// The inquiry results window.
#include "hcicontrolwindow/inquiryresultswindow.h"

#include <QKeyEvent>
#include <QListWidget>
#include <QStyle>

#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcicontrolwindow/hcicontrolrules.h"
#include "hcicontrolwindow/hcicontrolwindow.h"

// s_title is static so that the pointer from c_str() stays valid after the return. The next call
// overwrites the text, so an info must be used up before another one is made.
MDIChildWindow_t::CreateInfo_t InquiryResultsWindow_t::MakeInfo(HCIControlWindow_t* owner) {
  static std::string s_title;
  s_title = std::string("Inquiry Results: ") + owner->Transport();
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "Inquiry Result Window";
  info.frame = g_app.Prefs().GetInquiryResultsWindowRect(owner->Transport());
  info.icon_id = kMainIconId;
  return info;
}

InquiryResultsWindow_t::InquiryResultsWindow_t(HCIControlWindow_t* owner)
    : MDIChildWindow_t(MakeInfo(owner)), m_owner(owner) {
  Rect_t interior = GetInteriorRect();
  m_list = CreateControlWindow("LISTBOX", "", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY,
                               WS_EX_CLIENTEDGE, 0, 0, interior.Width(), interior.Height(), WindowHandle(), 1);
  // The window opens wide enough for the longest line the list can hold, in
  // the list's own font and drawing, beside its scroll bar.
  const int32 needed = LineWidthNeeded();
  // Only the right edge moves: with an interior of 300 and 340 needed, the frame grows by 40. The
  // interior is then read again, because the list was created at the old width.
  if (interior.Width() < needed) {
    Rect_t frame = GetFrame();
    frame.right += needed - interior.Width();
    SetFrame(frame);
    MoveControl(m_list, GetInteriorRect());
  }
  FocusControl(m_list, false);
  g_app.UpdateIgnoreInquiryResultsMenuItem(false, true);
}

// The frame is saved under the owner's transport name and the owner is then told, so the owner
// must outlive this window.
InquiryResultsWindow_t::~InquiryResultsWindow_t() {
  SaveState();
  m_owner->InquiryResultsWindowClosed();
  g_app.UpdateIgnoreInquiryResultsMenuItem(false, false);
}

int32 InquiryResultsWindow_t::LineWidthNeeded() {
  auto* list = qobject_cast<QListWidget*>(m_list);
  // A result of 0 keeps the constructor from widening the window.
  if (list == nullptr) return 0;
  // A line of the widest address and class digits and a five-digit count,
  // measured as the list draws it (its tab included), then taken away again.
  InquiryResponse_t widest;
  memset(widest.bd_addr, 0xDD, sizeof widest.bd_addr);
  memset(widest.cod, 0xDD, sizeof widest.cod);
  // The measuring line must not look like a real change to handlers, so signals are blocked and
  // the earlier state is put back.
  const bool was_blocked = list->blockSignals(true);
  list->addItem(QString::fromStdString(InquiryLine(widest, 99999)));
  const int32 text = list->sizeHintForColumn(0);
  // takeItem hands the item over to the caller, hence the delete.
  delete list->takeItem(list->count() - 1);
  list->blockSignals(was_blocked);
  const int32 scroll_bar = list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
  return text + 2 * list->frameWidth() + scroll_bar + 4;
}

void InquiryResultsWindow_t::SaveState() { g_app.Prefs().SetInquiryResultsWindowRect(m_owner->Transport(), GetFrame()); }

// Element i is the text of row i, so callers use positions in this copy as list box indexes.
std::vector<std::string> InquiryResultsWindow_t::Lines() {
  std::vector<std::string> lines;
  int count = ListBoxGetCount(m_list);
  for (int i = 0; i < count; ++i) {
    std::string text;
    ListBoxGetItemText(m_list, i, text);
    lines.push_back(text);
  }
  return lines;
}

void InquiryResultsWindow_t::AddInquiryResult(const uint8* event, int32 length) {
  for (const InquiryResponse_t& response : ParseInquiryResponses(event, length)) {
    bool ignored = false;
    // A stored event has its address at offset 3, after event code, length and response count, so
    // 9 bytes are the least that can be compared.
    for (const std::vector<uint8>& other : m_ignored)
      if (other.size() >= 9 && memcmp(other.data() + 3, response.bd_addr, 6) == 0) ignored = true;
    if (ignored) continue;
    std::string prefix = InquiryLinePrefix(response);
    // Read anew for each response, because the previous one may have added or changed a line.
    std::vector<std::string> lines = Lines();
    bool same = false;
    int32 place = InquiryLinePlace(lines, prefix, &same);
    // With same set, place is the device's own line, so a line counting 4 becomes 5. Otherwise
    // place is where a new line goes, with count 1.
    int count = same ? InquiryLineCount(lines[(size_t)place]) + 1 : 1;
    std::string line = InquiryLine(response, count);
    if (same)
      ListBoxReplaceString(m_list, line.c_str(), place);
    else
      ListBoxAddString(m_list, line.c_str(), place < (int32)lines.size() ? place : -1);
  }
}

bool InquiryResultsWindow_t::ToggleIgnore() {
  if (!m_ignored.empty()) {
    std::vector<std::vector<uint8>> ignored;
    // m_ignored must be empty before the replay, or AddInquiryResult would skip every one of these
    // devices. Their counts start again at 1.
    ignored.swap(m_ignored);
    for (const std::vector<uint8>& event : ignored) AddInquiryResult(event.data(), (int32)event.size());
    return false;
  }
  std::vector<std::string> lines = Lines();
  // Runs backwards so that a deletion does not shift the rows still to come.
  for (int32 i = (int32)lines.size() - 1; i >= 0; --i) {
    ListBoxDeleteString(m_list, i);
    uint8 event[17];
    if (InquiryLineToEvent(lines[(size_t)i], event)) m_ignored.emplace_back(event, event + 17);
  }
  return !m_ignored.empty();
}

// Does nothing without a selection. The address is the first 12 characters of the line, two hex
// digits for each of its 6 bytes.
void InquiryResultsWindow_t::UseSelectedAddress() {
  int32 selected = ListBoxGetCurSel(m_list);
  if (selected < 0) return;
  std::string line;
  ListBoxGetItemText(m_list, selected, line);
  if (!IsBDAddrText(line)) return;
  AppLink().SetBDAddrInAllGroups(m_owner->Transport(), line.substr(0, 12).c_str());
}

bool InquiryResultsWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  // The base class goes first; Enter is used here only if it left the event alone.
  if (MDIChildWindow_t::PreTranslateMessage(window, event)) return true;
  if (event->type() == QEvent::KeyPress) {
    int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      UseSelectedAddress();
      return true;
    }
  }
  return false;
}

void InquiryResultsWindow_t::OnResize(const Rect_t& frame, const Rect_t& interior) {
  // A resize that comes before the constructor has made the list is passed over.
  if (m_list != nullptr) MoveControl(m_list, interior);
}

void InquiryResultsWindow_t::OnActivate(bool activate) {
  // The menu item belongs to the application, so each window shows its own ignore state there when
  // activated.
  g_app.UpdateIgnoreInquiryResultsMenuItem(!m_ignored.empty(), activate);
}

bool InquiryResultsWindow_t::OnDoubleClicked(WindowHandle_t control, int id, int index) {
  // Takes the row from the list's current selection, not from index.
  UseSelectedAddress();
  return true;
}
