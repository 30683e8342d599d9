/*
 * Shows Bluetooth packets in a list, either live or from a log file, with one row per packet or,
 * in details view, one row per display line. A live window gets its packets in RefillLiveLog,
 * which trades used records for new ones, lets ApplyLivePauseRule hold them back under load, and
 * otherwise moves them into the m_packets cache and adjusts the row count to match. A file window
 * caches one stretch of the file and reads the file again through ReloadAt when a row outside it
 * is wanted. Row numbers change meaning with m_details, so code that takes a row goes through
 * PacketOfItem or tests that flag first.
 */
#include "btlogwindow/ui/btlogwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeView>
#include <QItemSelectionModel>

#include <algorithm>
#include <vector>

#include "btclientserver/btlogwriterfile.h"
#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/ui/logfinddialog.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr int32 cMaxPackets = LogFileEntryCache_t::c_max_cache_packets;
// Cache windows start at multiples of this, so neighbouring windows share half their packets:
// packet 4500 lies in the windows starting at 4000 and at 2000.
constexpr int32 cHalfWindow = cMaxPackets / 2;
const char cTooMuchActivity[] = "<<<TOO MUCH ACTIVITY FOR LIVE DISPLAY>>>";
const char cLogFilter[] = "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||";
constexpr int cErrorIcon = 3;
constexpr uint32 cOkButton = 1;

// A null member is allowed: its users then fall back to the variables below or skip the call.
BTLogWindowHooks_t g_hooks;
// Without an application the preferences live as long as the process.
Rect_t g_window_rect = {10, 10, 345, 515};
bool g_details = false;
std::string g_find_text;
std::string g_log_file_path;

Rect_t WindowRectPreference() {
  Rect_t rect = g_window_rect;
  // The rectangle is filled in beforehand, so a hook that leaves it alone yields the process-wide
  // value.
  if (g_hooks.get_window_rect != nullptr) g_hooks.get_window_rect(&rect);
  return rect;
}

bool DetailsPreference() { return g_hooks.get_details != nullptr ? g_hooks.get_details() : g_details; }

MDIChildWindow_t::CreateInfo_t WindowInfo(const char* title, const char* window_class, int icon) {
  MDIChildWindow_t::CreateInfo_t info;
  info.title = title;
  info.window_class_name = window_class;
  info.frame = WindowRectPreference();
  info.icon_id = icon;
  info.background_color_index = COLOR_WINDOW;
  return info;
}

// Wait cursor while a file is read.
class WaitCursor_t {
 public:
  // Qt keeps override cursors on a stack, so this push must be matched by the pop in the
  // destructor. Keep the object in a scope that ends with the read.
  WaitCursor_t() {
    if (QGuiApplication::instance() != nullptr) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  }
  ~WaitCursor_t() {
    if (QGuiApplication::instance() != nullptr) QGuiApplication::restoreOverrideCursor();
  }
};

}  // namespace

// The hooks are copied, so the caller's structure need not outlive the call. Null replaces them
// with an empty set.
void SetBTLogWindowHooks(const BTLogWindowHooks_t* hooks) { g_hooks = hooks ? *hooks : BTLogWindowHooks_t{}; }

// Live packets that are in no cache, oldest at the head. They get here when a live window closes
// or pauses, and RefillLiveLog moves them back into a cache. The list is shared by the whole
// process, so a later live window continues with what an earlier one showed.
LinkedList_t<BTTransportPacket_t>& BTLogWindow_t::HeldLivePackets() {
  static LinkedList_t<BTTransportPacket_t> held;
  return held;
}

void BTLogWindow_t::FreeHeldLivePackets() {
  LinkedList_t<BTTransportPacket_t>& held = HeldLivePackets();
  while (held.CountItems() != 0) delete held.RemoveHead();
}

// ---- Packet view ----------------------------------------------------------------

PacketViewHelper_t::PacketViewHelper_t(BTLogWindow_t* window) : ListViewHelper_t(window), m_window(window) {}

void PacketViewHelper_t::GetItemText(int item, const char*& text, int& indent) {
  text = m_window->ItemText(item);
  indent = 0;
}

bool PacketViewHelper_t::OnKeyDown(uint16 virtual_key) {
  if (virtual_key == VK_ESCAPE) {
    DeselectAll();
    return true;
  }
  if (virtual_key != VK_HOME && virtual_key != VK_END && virtual_key != VK_PRIOR && virtual_key != VK_NEXT)
    return false;
  const int count = GetItemCount();
  // With no rows the key is reported as unhandled and takes its normal route.
  if (count == 0) return false;
  const int top = GetTopIndex();
  const int page = GetCountPerPage();
  int target = 0;
  if (virtual_key == VK_END) target = count - 1;
  if (virtual_key == VK_PRIOR) target = top - page;
  // The target is the far edge of the page wanted. With top row 100 and 20 rows per page, Page
  // Down aims at row 139, the last of the next page, and Page Up at row 80. Home keeps the initial
  // 0, and the clamp below handles both ends of the list.
  if (virtual_key == VK_NEXT) target = top + 2 * page - 1;
  target = std::clamp(target, 0, count - 1);
  SetRedraw(false);
  // RefillLiveLog follows new packets only while nothing is selected, so pressing End also makes a
  // live log follow its tail again.
  DeselectAll();
  EnsureVisible(target);
  SetRedraw(true);
  return true;
}

// ---- Construction -----------------------------------------------------------------

BTLogWindow_t::BTLogWindow_t()
    : MDIChildWindow_t(WindowInfo("Log Window", "Log Window", 111)), m_packets(true), m_view(this) {
  m_details = DetailsPreference();
  CreateView();
  if (g_hooks.set_live_log_window != nullptr) g_hooks.set_live_log_window(true, cMaxPackets);
  // Besides new packets this brings in those held since an earlier live window, so the list can
  // start out filled.
  RefillLiveLog();
  if (m_view.GetItemCount() > 0) m_view.EnsureVisible(m_view.GetItemCount() - 1);
  FocusControl(m_view.HelperWindowHandle(), false);
}

BTLogWindow_t::BTLogWindow_t(const char* path)
    : MDIChildWindow_t(WindowInfo(path, "Log Window File", 112)), m_log_file(path ? path : ""), m_packets(false),
      m_view(this) {
  m_details = DetailsPreference();
  m_packets.SetFirstPacketIndex(0);
  {
    WaitCursor_t wait;
    BTLogFileParser_t parser;
    m_parse_status = parser.Parse(m_log_file.c_str(), &m_packets, &m_record_index);
  }
  CreateView();
  // A log that fails part-way shows the packets before the failing record;
  // the opener reports the failure.
  m_view.SetItemCount(ItemCountForView());
  FocusControl(m_view.HelperWindowHandle(), false);
}

void BTLogWindow_t::CreateView() {
  m_view.Create(WindowHandle(), GetInteriorRect(), 1800);
  m_view.SetFixedFont(7, 15);
}

BTLogWindow_t::~BTLogWindow_t() {
  if (m_find_dialog != nullptr) {
    // The dialog has to let go of this window before it closes, because FindDialogClosed would
    // start a search in a window that is being destroyed.
    LogFindDialog_t* dialog = m_find_dialog;
    m_find_dialog = nullptr;
    dialog->ForgetOwner();
    dialog->Close();
  }
  StopPauseTimer();
  SavePreferences();
  if (g_hooks.window_closed != nullptr) g_hooks.window_closed(this);
  if (m_free_packets != nullptr) {
    while (m_free_packets->CountItems() != 0) delete m_free_packets->RemoveHead();
    delete m_free_packets;
    m_free_packets = nullptr;
  }
  while (m_discarded_packets.CountItems() != 0) delete m_discarded_packets.RemoveHead();
  if (IsLive()) {
    if (g_hooks.set_live_log_window != nullptr) g_hooks.set_live_log_window(false, cMaxPackets);
    // The live log's packets outlive the window; the newest are kept.
    LinkedList_t<BTTransportPacket_t>& held = HeldLivePackets();
    // Clear appends behind the packets already held, so the trim below removes the oldest first.
    // If the window closes while paused, the cache is already empty and the held packets simply
    // stay.
    m_packets.Clear(&held);
    while (held.CountItems() > cMaxPackets) delete held.RemoveHead();
  }
}

void BTLogWindow_t::SavePreferences() {
  const Rect_t frame = GetFrame();
  if (g_hooks.set_window_rect != nullptr)
    g_hooks.set_window_rect(frame);
  else
    g_window_rect = frame;
  if (g_hooks.set_details != nullptr)
    g_hooks.set_details(m_details);
  else
    g_details = m_details;
}

// The single row of a paused log is the notice that ItemText returns. For a file, both other
// counts cover the whole file and not just the cached window, so the scroll range stays the same
// when the window moves.
int32 BTLogWindow_t::ItemCountForView() const {
  if (m_live_log_paused) return 1;
  return m_details ? m_packets.ExpandedLineCount() : m_packets.PacketCount();
}

// ---- Live refill ------------------------------------------------------------------

void BTLogWindow_t::ReturnDiscarded() {
  // Dropped records are not deleted but join m_free_packets, which the next RefillLiveLog gives to
  // the exchange hook. A list is created only when a record is waiting.
  if (m_discarded_packets.CountItems() == 0) return;
  if (m_free_packets == nullptr) m_free_packets = new LinkedList_t<BTTransportPacket_t>;
  while (m_discarded_packets.CountItems() != 0) m_free_packets->AddTail(m_discarded_packets.RemoveHead());
}

void BTLogWindow_t::StartPauseTimer() {
  if (m_pause_timer == nullptr) {
    m_pause_timer = new QTimer;
    // The weak pointer lets the callback notice that the window has gone before it touches any
    // member.
    std::weak_ptr<int> alive = m_alive;
    QObject::connect(m_pause_timer, &QTimer::timeout, [this, alive]() {
      if (alive.expired()) return;
      if (g_hooks.live_log_timer_expired != nullptr)
        g_hooks.live_log_timer_expired();
      else if (m_live_log_paused)
        ResumeLiveLog();
    });
  }
  // Starting a running QTimer restarts its interval, so each refill during a pause postpones the
  // expiry. It fires only after refills have stopped coming for that long.
  m_pause_timer->start(c_packet_notify_delay * 2 * c_pause_live_log_packet_repeatitions);
}

void BTLogWindow_t::StopPauseTimer() {
  if (m_pause_timer == nullptr) return;
  m_pause_timer->stop();
  delete m_pause_timer;
  m_pause_timer = nullptr;
}

// Decides whether the live display is paused. While it runs, a busy or null list counts towards a
// pause and a shorter list resets the count; while it is paused, a busy list resets the count and
// a shorter or null one counts towards resuming. True means the display is paused and a non-null
// list has been taken over, so the caller must not touch it again; false leaves the list with the
// caller.
bool BTLogWindow_t::ApplyLivePauseRule(LinkedList_t<BTTransportPacket_t>* list) {
  const bool busy = list != nullptr && list->CountItems() >= c_busy_notification_packets;
  const bool quiet = list != nullptr && !busy;
  if (!m_live_log_paused) {
    if (quiet)
      m_pause_count = 0;
    else
      m_pause_count++;
  } else {
    if (busy)
      m_pause_count = 0;
    else
      m_pause_count++;
  }
  bool entered = false;
  if (m_pause_count >= c_pause_live_log_packet_repeatitions) {
    m_live_log_paused = !m_live_log_paused;
    // Each change of state starts a new count, so the opposite change again needs a full run of
    // calls.
    m_pause_count = 0;
    if (m_live_log_paused) {
      entered = true;
    } else {
      // Removes the notice row. The caller goes on to refill from the held packets, and an empty
      // view makes it scroll to the end.
      m_view.SetItemCount(0);
      StopPauseTimer();
    }
  }
  if (entered) {
    LinkedList_t<BTTransportPacket_t>& held = HeldLivePackets();
    // The cached packets join the held ones, so nothing but the surplus over the limit is lost by
    // pausing.
    m_packets.Clear(&held);
    while (held.CountItems() > cMaxPackets) m_discarded_packets.AddTail(held.RemoveHead());
    m_view.SetItemCount(0);
    m_view.SetItemCount(1);
  }
  if (!m_live_log_paused) return false;
  StartPauseTimer();
  if (list != nullptr) {
    LinkedList_t<BTTransportPacket_t>& held = HeldLivePackets();
    // Incoming packets push out the oldest held ones. With 4000 held and 300 arriving, the 300
    // oldest are discarded and 4000 remain held.
    while (list->CountItems() != 0) {
      if (held.CountItems() >= cMaxPackets) m_discarded_packets.AddTail(held.RemoveHead());
      held.AddTail(list->RemoveHead());
    }
    // This holds because RefillLiveLog takes m_free_packets away before calling, and
    // ReturnDiscarded, which could create a new list, runs only afterwards. Swapping these steps
    // would break it. The list, now empty, then carries the discarded records back.
    ASSERT(m_free_packets == nullptr);
    m_free_packets = list;
  }
  ReturnDiscarded();
  return true;
}

void BTLogWindow_t::RefillLiveLog() {
  if (!IsLive()) return;
  // The member is cleared before the exchange, because ownership of the list passes to the hook.
  // It is set again below, or in ApplyLivePauseRule, to the list that arrives.
  LinkedList_t<BTTransportPacket_t>* consumed = m_free_packets;
  m_free_packets = nullptr;
  LinkedList_t<BTTransportPacket_t>* list = nullptr;
  if (g_hooks.exchange_packet_list != nullptr) {
    list = g_hooks.exchange_packet_list(consumed);
  } else if (consumed != nullptr) {
    // Nobody to hand them back to.
    while (consumed->CountItems() != 0) delete consumed->RemoveHead();
    delete consumed;
  }
  if (ApplyLivePauseRule(list)) return;
  // Held packets are older than the new ones, so they are taken from the tail of one list and put
  // at the head of the other, which keeps the oldest first. With 4000 held and 500 new, 3500 held
  // packets fit and the oldest 500 are discarded.
  LinkedList_t<BTTransportPacket_t>& held = HeldLivePackets();
  if (list == nullptr) {
    if (held.CountItems() == 0) return;
    list = new LinkedList_t<BTTransportPacket_t>;
  }
  while (held.CountItems() != 0 && list->CountItems() < cMaxPackets) list->AddHead(held.RemoveTail());
  while (held.CountItems() != 0) m_discarded_packets.AddTail(held.RemoveHead());

  // These totals are in rows of the current view: LineCount rows per packet with details, one
  // without. They have to match what the cache gains and gives up, or rows and packets drift
  // apart.
  int32 lines_added = 0;
  int32 lines_removed = 0;
  while (list->CountItems() != 0) {
    BTTransportPacket_t* record = list->RemoveHead();
    BTTransportPacket_t* freed = nullptr;
    m_packets.AddPacket(record, &freed);
    lines_added += m_details ? record->LineCount() : 1;
    if (freed != nullptr) {
      lines_removed += m_details ? freed->LineCount() : 1;
      m_discarded_packets.AddTail(freed);
    }
  }
  m_free_packets = list;
  ReturnDiscarded();

  const int count = m_view.GetItemCount();
  // Whether to follow the tail must be decided before rows are changed: only when the view was
  // empty, or when its last row was visible with nothing selected.
  const bool follow = (lines_added > 0 && count == 0) ||
                      (m_view.GetSelectedCount() == 0 && count > 0 && m_view.IsItemVisible(count - 1));
  const int top = m_view.GetTopIndex();
  m_view.SetRedraw(false);
  if (lines_removed > 0) m_view.DeleteItems(std::min(lines_removed, count));
  if (lines_added > 0) m_view.AppendItems(lines_added);
  m_view.SetRedraw(true);
  if (follow) {
    if (m_view.GetItemCount() > 0) m_view.EnsureVisible(m_view.GetItemCount() - 1);
  } else if (lines_removed > 0 && top > 0) {
    // The rows dropped come off the front, so the same packet now has a smaller row number. With
    // top row 120 and 50 rows removed, row 70 is brought back into view.
    m_view.EnsureVisible(std::max(0, top - lines_removed));
  }
}

// Ends the pause at once, without waiting for a run of quiet lists. The flag must be cleared
// before the refill, or the packets would stay held.
void BTLogWindow_t::ResumeLiveLog() {
  ASSERT(m_live_log_paused);
  if (!m_live_log_paused) return;
  StopPauseTimer();
  m_live_log_paused = false;
  m_pause_count = 0;
  m_view.SetItemCount(0);
  RefillLiveLog();
}

// ---- Items ----------------------------------------------------------------------------

void BTLogWindow_t::ReportReadFailure() {
  if (m_failed) return;
  // Set before the message box, so that a repaint while it is open gets null from ItemText and
  // does not start another read. From then on ReloadAt refuses too, and the failure is reported
  // once.
  m_failed = true;
  std::string text = "Failed to parse log file \"" + m_log_file + "\": ";
  text += StatusText(m_parse_status);
  ShowMessageBox("Log File Error", text.c_str(), cErrorIcon, cOkButton);
  // The window closes once the event that asked for the text is done: the
  // view and the caller may still be using it.
  std::weak_ptr<int> alive = m_alive;
  QTimer::singleShot(0, [this, alive]() {
    if (!alive.expired()) Close();
  });
}

bool BTLogWindow_t::ReloadAt(int32 packet_index) {
  if (m_failed) return false;
  // Moves the window to the block holding the packet and reads the file again. Packet 5300 gives a
  // start of 4000, and a negative index counts as 0. Records and line texts taken from the cache
  // before this call must not be used after it. Success does not promise that the packet is
  // cached, as the index may lie past the end, so callers test again.
  m_packets.SetFirstPacketIndex(std::max(0, packet_index) / cHalfWindow * cHalfWindow);
  {
    WaitCursor_t wait;
    BTLogFileParser_t parser;
    m_parse_status = parser.Parse(m_log_file.c_str(), &m_packets, &m_record_index);
  }
  // A log whose tail fails still shows the packets before the failure.
  if (!success(m_parse_status) && !m_packets.IsCached(packet_index)) {
    ReportReadFailure();
    return false;
  }
  return true;
}

bool BTLogWindow_t::MoveWindowToItem(int32 item, bool scan, bool backward) {
  // For details view, where the item is a display line. Both tests read the cache's current
  // counts, so they can be repeated after each reload.
  auto before = [&]() { return item < m_packets.PreContentPacketLineCount(); };
  auto after = [&]() {
    return item >= m_packets.PreContentPacketLineCount() + m_packets.ContentPacketsLineCount();
  };
  if (!before() && !after()) return true;
  if (m_packets.IsLive() || m_failed) return false;
  // Remembered now because a reload changes the counts that the test uses.
  const bool was_before = before();
  // The index is used only while its line total agrees with the cache's; otherwise its blocks
  // might not match the rows on show, and the search below works without it.
  if (m_record_index.IsValid() && m_record_index.TotalLines() == m_packets.ExpandedLineCount()) {
    // The index tells which block of packets holds the line: one read there.
    // Browsing puts the item in the middle of the window, as a step to the
    // neighbouring window does; a scan puts the window ahead of it.
    const int32 block = m_record_index.BlockOfLine(item);
    // For a line in block 3, a forward scan reads from packet 6000 and a backward one from 4000,
    // so the packets to be visited next are already cached.
    const bool ahead_is_before = scan ? backward : !was_before;
    const int32 start = std::max(0, ahead_is_before ? block - 1 : block);
    if (!ReloadAt(start * cHalfWindow)) return false;
    if (!before() && !after()) return true;
  } else {
    if (!ReloadAt(m_packets.FirstPacketIndex() + (was_before ? -cHalfWindow : cHalfWindow))) return false;
    if (!before() && !after()) return true;
  }
  // The line is not in the window just read either, so the search goes on beyond it, on the side
  // where the line lay at first. Both bounds are packet numbers.
  int32 low = was_before ? 0 : m_packets.FirstPacketIndex() + cHalfWindow;
  int32 high = was_before ? m_packets.FirstPacketIndex() - 1 : m_packets.PacketCount() - 1;
  // Bisect over the window positions (multiples of half a window).
  for (int guard = 0; guard < 64 && low <= high; guard++) {
    // Each probe reads the file again. With low 4000 and high 19999 the middle is 11999, rounded
    // down to 10000, and the line's position relative to that window tells which side to drop.
    int32 middle = (low + (high - low) / 2) / cHalfWindow * cHalfWindow;
    if (middle < low) middle = low / cHalfWindow * cHalfWindow;
    if (!ReloadAt(middle)) return false;
    if (before()) {
      high = m_packets.FirstPacketIndex() - 1;
    } else if (after()) {
      low = m_packets.FirstPacketIndex() + cHalfWindow;
    } else {
      return true;
    }
  }
  return !before() && !after();
}

int32 BTLogWindow_t::PacketOfItem(int32 item, int32* line_in_packet) {
  if (line_in_packet) *line_in_packet = 0;
  if (!m_details) return item;
  if (!MoveWindowToItem(item)) return -1;
  const int32 first = m_packets.FirstPacketIndex();
  int32 index = first;
  int32 line = m_packets.PreContentPacketLineCount();
  // Rows are often asked for in sequence, so the walk resumes at the packet found last. That is
  // valid only if the cache has not changed since and the row is not above that packet. The test
  // must follow MoveWindowToItem, which can change the cache.
  if (m_line_cursor_generation == m_packets.Generation() && m_packets.IsCached(m_line_cursor_packet) &&
      item >= m_line_cursor_first_line) {
    index = m_line_cursor_packet;
    line = m_line_cursor_first_line;
  }
  for (; index < first + m_packets.CachedPacketCount(); index++) {
    const int32 lines = m_packets.ContentPacketLineCount(index);
    if (item - line < lines) {
      if (line_in_packet) *line_in_packet = item - line;
      m_line_cursor_generation = m_packets.Generation();
      m_line_cursor_packet = index;
      m_line_cursor_first_line = line;
      return index;
    }
    line += lines;
  }
  return -1;
}

// The pointer returned for a packet's text belongs to m_item_text and is good until the next call.
// Null means the row has no text to show.
const char* BTLogWindow_t::ItemText(int32 item) {
  if (m_live_log_paused) {
    ASSERT(item == 0);
    return cTooMuchActivity;
  }
  if (m_failed) return nullptr;
  if (m_details) {
    int32 line = 0;
    const int32 packet = PacketOfItem(item, &line);
    if (packet < 0) return nullptr;
    // Copied because the cache keeps the lines of only one packet at a time, and decoding another
    // replaces them.
    m_item_text = m_packets.LineText(packet, line);
    return m_item_text.c_str();
  }
  ASSERT(item >= 0 && item < m_packets.PacketCount());
  if (item < 0 || item >= m_packets.PacketCount()) return nullptr;
  if (!m_packets.IsCached(item)) {
    // A live log has no file to read again, so only a file window can fetch a packet outside its
    // cache.
    if (IsLive() || !ReloadAt(item) || !m_packets.IsCached(item)) return nullptr;
  }
  m_item_text = m_packets.LineText(item, 0);
  return m_item_text.c_str();
}

// ---- Details toggle ------------------------------------------------------------------

int32 BTLogWindow_t::FirstLineOfCachedPacket(int32 packet_index) {
  int32 line = m_packets.PreContentPacketLineCount();
  for (int32 index = m_packets.FirstPacketIndex(); index < packet_index; index++)
    line += m_packets.ContentPacketLineCount(index);
  return line;
}

// ToggleDetails maps each selected row to its packet. Rows outside the window would make it read
// the file again for that, so they lose their selection first.
void BTLogWindow_t::DropSelectionOutsideCache() {
  const int count = m_view.GetItemCount();
  const int32 first = m_details ? m_packets.PreContentPacketLineCount() : m_packets.FirstPacketIndex();
  const int32 end = m_details ? first + m_packets.ContentPacketsLineCount()
                              : first + m_packets.CachedPacketCount();
  for (int i = 0; i < count; i++)
    if ((i < first || i >= end) && m_view.IsItemSelected(i)) m_view.SetItemSelected(i, false);
}

void BTLogWindow_t::ToggleDetails() {
  // The notice row is the same in both views, so only the flag changes, and the refill after the
  // pause counts rows by it.
  if (m_live_log_paused) {
    m_details = !m_details;
    return;
  }
  m_view.SetRedraw(false);
  if (!IsLive()) DropSelectionOutsideCache();
  // The packet to keep in view: a selected one on the page, else the last
  // when it shows, else the top one.
  const int count = m_view.GetItemCount();
  const int top = m_view.GetTopIndex();
  const int page = m_view.GetCountPerPage();
  int keep_item = top;
  for (int i = std::max(0, top - 1); i < count && i <= top + page; i++) {
    if (m_view.IsItemSelected(i)) {
      keep_item = i;
      break;
    }
  }
  if (keep_item == top && count > 0 && m_view.IsItemVisible(count - 1) && m_view.GetSelectedCount() == 0)
    keep_item = count - 1;
  // Row numbers lose their meaning when m_details flips, so the selection is kept as packet
  // numbers. Rows are visited in ascending order, so comparing with the last entry is enough to
  // store a packet once when several of its lines are selected.
  std::vector<int32> selected_packets;
  for (int i = 0; i < count; i++) {
    if (!m_view.IsItemSelected(i)) continue;
    const int32 packet = m_details ? PacketOfItem(i, nullptr) : i;
    if (packet >= 0 && m_packets.IsCached(packet) &&
        (selected_packets.empty() || selected_packets.back() != packet))
      selected_packets.push_back(packet);
  }
  const int32 keep_packet = count > 0 ? (m_details ? PacketOfItem(keep_item, nullptr) : keep_item) : -1;
  m_details = !m_details;
  m_view.SetItemCount(ItemCountForView());
  for (int32 packet : selected_packets) SelectPacket(packet);
  m_view.SetRedraw(true);
  if (keep_packet >= 0) {
    // The view without details can show a packet outside the window, but its first line is known
    // only once the window holds it.
    if (!m_packets.IsCached(keep_packet) && !IsLive()) ReloadAt(keep_packet);
    const int32 item = m_details && m_packets.IsCached(keep_packet) ? FirstLineOfCachedPacket(keep_packet)
                                                                    : keep_packet;
    ScrollIntoView(item);
  }
}

void BTLogWindow_t::ScrollIntoView(int32 item) {
  const int count = m_view.GetItemCount();
  if (count == 0) return;
  const int top = m_view.GetTopIndex();
  const int page = m_view.GetCountPerPage();
  // Overshoots first, so that the item gets some context around it. With top row 100 and 40 rows
  // per page, going to row 500 first shows row 530, and going to row 50 first shows row 40. The
  // second call makes sure of the item itself, even on a tiny page.
  int target = item;
  if (item < top) target = item - page / 4;
  else if (item > top) target = item + page * 3 / 4;
  m_view.EnsureVisible(std::clamp(target, 0, count - 1));
  m_view.EnsureVisible(std::clamp(item, 0, count - 1));
}

// ---- Commands ---------------------------------------------------------------------------

void BTLogWindow_t::Clear() {
  m_view.SetRedraw(false);
  // The rows go before the packets, so no row is left asking for a packet that no longer exists.
  m_view.SetItemCount(m_live_log_paused ? 1 : 0);
  m_packets.Clear(nullptr);
  m_view.SetRedraw(true);
}

void BTLogWindow_t::SaveLogFile() {
  std::string folder;
  if (g_hooks.get_log_file_path != nullptr)
    g_hooks.get_log_file_path(&folder);
  else
    folder = g_log_file_path;
  const size_t slash = folder.rfind('/');
  // The dialog opens in the folder of the last file: "/logs/a.txt" gives "/logs", and a path
  // without a slash gives an empty folder.
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  std::string path;
  if (!ShowFileDialog(false, WindowHandle(), "txt", folder.c_str(), "", cLogFilter, path)) return;
  if (g_hooks.set_log_file_path != nullptr)
    g_hooks.set_log_file_path(path.c_str());
  else
    g_log_file_path = path;
  BTLogWriterFile_t writer;
  status_t status = writer.Open(path.c_str());
  if (success(status)) {
    // During a pause the packets are in the held list and the cache is empty, so they must be
    // brought back before there is anything to write.
    if (m_live_log_paused) ResumeLiveLog();
    const int32 first = m_packets.FirstPacketIndex();
    for (int32 index = first; index < first + m_packets.CachedPacketCount() && success(status); index++)
      status = writer.WritePacket(m_packets.PacketAt(index));
    // The file is closed even after a failed write, and the first error is the one reported.
    const status_t closed = writer.Close();
    if (success(status)) status = closed;
  }
  if (!success(status)) {
    std::string text = "Failed to save log file \"" + path + "\": " + StatusText(status);
    ShowMessageBox("Log File Error", text.c_str(), cErrorIcon, cOkButton);
  }
}

void BTLogWindow_t::CopySelection() {
  const int count = m_view.GetItemCount();
  std::vector<int> selected;
  for (int i = 0; i < count; i++)
    if (m_view.IsItemSelected(i)) selected.push_back(i);
  if (selected.empty() || m_live_log_paused) return;
  QClipboard* clipboard = QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr;
  if (clipboard == nullptr) return;
  std::string text;
  // A single selected detail line is copied alone, without a line end. The heading line, number 0,
  // stands for the whole packet and falls through to the loop below.
  if (m_details && selected.size() == 1) {
    int32 line = 0;
    const int32 packet = PacketOfItem(selected[0], &line);
    if (packet < 0) return;
    if (line != 0) {
      text = m_packets.LineText(packet, line);
      clipboard->setText(QString::fromLatin1(text.c_str()));
      return;
    }
  }
  // Rows come in ascending order, so remembering one packet is enough to copy each just once
  // however many of its lines are selected. If a packet cannot be reached, the function returns
  // with the clipboard unchanged.
  int32 last_packet = -1;
  for (int item : selected) {
    const int32 packet = PacketOfItem(item, nullptr);
    if (packet < 0) return;
    if (packet == last_packet) continue;
    if (!m_packets.IsCached(packet) && (IsLive() || !ReloadAt(packet))) return;
    last_packet = packet;
    const int32 lines = m_packets.ContentPacketLineCount(packet);
    for (int32 line = 0; line < lines; line++) {
      text += m_packets.LineText(packet, line);
      text += "\r\n";
    }
  }
  clipboard->setText(QString::fromLatin1(text.c_str()));
}

// ---- Find --------------------------------------------------------------------------------

void BTLogWindow_t::ShowFindDialog() {
  if (m_find_dialog != nullptr) {
    m_find_dialog->Activate();
    return;
  }
  std::string initial = m_find_text;
  if (initial.empty()) {
    if (g_hooks.get_find_text != nullptr)
      g_hooks.get_find_text(&initial);
    else
      initial = g_find_text;
  }
  m_find_dialog = new LogFindDialog_t(this, initial.c_str());
}

void BTLogWindow_t::FindDialogClosed(const char* text) {
  // Cleared however the dialog ends, so that the next request opens a new one. Null or empty text
  // starts no search and keeps the previous search text.
  m_find_dialog = nullptr;
  if (text == nullptr || *text == 0) return;
  m_find_text = text;
  FindNext(false);
}

// Searches all lines of the packet, so a match can lie in details that the one-row view does not
// show.
bool BTLogWindow_t::PacketContains(int32 packet_index, const char* text) {
  const int32 lines = m_packets.ContentPacketLineCount(packet_index);
  for (int32 line = 0; line < lines; line++)
    if (FindSubstringNoCase(m_packets.LineText(packet_index, line), text) != nullptr) return true;
  return false;
}

// Returns the row to scroll to. With details the packet must be cached, as its row is computed
// from the window, and its closing empty line stays unselected.
int32 BTLogWindow_t::SelectPacket(int32 packet_index) {
  if (!m_details) {
    m_view.SetItemSelected(packet_index, true);
    return packet_index;
  }
  const int32 first = FirstLineOfCachedPacket(packet_index);
  const int32 lines = m_packets.ContentPacketLineCount(packet_index);
  for (int32 line = 0; line < lines - 1; line++) m_view.SetItemSelected(first + line, true);
  return first;
}

void BTLogWindow_t::FindNext(bool backward) {
  if (m_find_text.empty()) return;
  if (g_hooks.set_find_text != nullptr)
    g_hooks.set_find_text(m_find_text.c_str());
  else
    g_find_text = m_find_text;
  const int count = m_view.GetItemCount();
  if (count == 0 || m_live_log_paused) return;
  // The selection's ends from its ranges: the details view of a large file
  // has millions of items.
  int first_selected = -1;
  int last_selected = -1;
  QTreeView* view = m_view.View();
  if (view != nullptr && view->selectionModel() != nullptr) {
    for (const QItemSelectionRange& range : view->selectionModel()->selection()) {
      if (range.top() < 0 || range.top() >= count) continue;
      if (first_selected < 0 || range.top() < first_selected) first_selected = range.top();
      last_selected = std::max(last_selected, std::min(range.bottom(), count - 1));
    }
  }
  // Starting just beyond the selection keeps a repeated search from finding the same place, and
  // both ends wrap. With 100 rows and rows 98 and 99 selected, a forward search starts at 0 and a
  // backward one at 97. The loop below visits each row at most once, so a text that does not occur
  // ends the search.
  int start;
  if (first_selected < 0)
    start = backward ? count - 1 : 0;
  else if (backward)
    start = first_selected == 0 ? count - 1 : first_selected - 1;
  else
    start = last_selected == count - 1 ? 0 : last_selected + 1;
  const char* text = m_find_text.c_str();
  for (int visited = 0, item = start; visited < count; visited++) {
    if (m_details) {
      // Places the window to suit the direction of the scan; PacketOfItem then finds the row
      // cached and does not move it again.
      if (!MoveWindowToItem(item, true, backward)) return;
      int32 line = 0;
      const int32 packet = PacketOfItem(item, &line);
      if (packet < 0) return;
      if (FindSubstringNoCase(m_packets.LineText(packet, line), text) != nullptr) {
        m_view.DeselectAll();
        // Selecting the whole packet makes the next search start outside its text, so a packet
        // with several matching lines is found once per pass.
        ScrollIntoView(SelectPacket(packet));
        return;
      }
    } else {
      // Backward, the window read holds the item in its second half, ahead
      // of the search, so that each packet is read once.
      if (!m_packets.IsCached(item) &&
          (IsLive() || !ReloadAt(backward ? std::max(0, item / cHalfWindow * cHalfWindow - cHalfWindow) : item)))
        return;
      if (PacketContains(item, text)) {
        m_view.DeselectAll();
        SelectPacket(item);
        ScrollIntoView(item);
        return;
      }
    }
    item = backward ? (item == 0 ? count - 1 : item - 1) : (item == count - 1 ? 0 : item + 1);
  }
}

// ---- Window events ---------------------------------------------------------------------

bool BTLogWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    QKeyEvent* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers();
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool alt = modifiers & Qt::AltModifier;
    const bool meta = modifiers & Qt::MetaModifier;
    const int code = key->key();
    // The paging keys are the window's: the list view's own handling of them
    // would move its current item afterwards and scroll the view back to it.
    if (window == m_view.HelperWindowHandle() && window != nullptr) {
      const uint16 virtual_key = VirtualKeyFromQtKey(code);
      // If OnKeyDown declines, as it does for an empty list, the key goes on to the base class.
      if ((virtual_key == VK_HOME || virtual_key == VK_END || virtual_key == VK_PRIOR || virtual_key == VK_NEXT) &&
          m_view.OnKeyDown(virtual_key))
        return true;
    }
    // Ctrl combinations of these keys end here, while plain F3 searches forward and Shift+F3
    // backward and the event still reaches the base class.
    if (code == Qt::Key_C || code == Qt::Key_F || code == Qt::Key_F3) {
      if (ctrl && !shift && !alt && !meta) {
        if (code == Qt::Key_C) CopySelection();
        if (code == Qt::Key_F) ShowFindDialog();
        return true;
      }
      if (!ctrl && !alt && !meta && code == Qt::Key_F3) FindNext(shift);
    }
  }
  return MDIChildWindow_t::PreTranslateMessage(window, event);
}

void BTLogWindow_t::OnResize(const Rect_t& frame, const Rect_t& interior) {
  MDIChildWindow_t::OnResize(frame, interior);
  if (m_view.HelperWindowHandle() != nullptr) MoveControl(m_view.HelperWindowHandle(), interior);
}

void BTLogWindow_t::OnActivate(bool activate) {
  MDIChildWindow_t::OnActivate(activate);
  if (g_hooks.window_activated != nullptr) g_hooks.window_activated(this, activate);
  // The list needs the focus for the paging keys, since PreTranslateMessage handles them only when
  // they are addressed to the list's own window.
  if (activate && m_view.HelperWindowHandle() != nullptr) FocusControl(m_view.HelperWindowHandle(), false);
}
