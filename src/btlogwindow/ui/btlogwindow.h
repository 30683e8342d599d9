#pragma once
// The tool window that lists logged packets. The live window (at most one)
// shows what the local client logs as it arrives, keeping the newest 4000
// packets, and pauses with a single line while traffic is too heavy for the
// display. A file window shows a saved log of any size, holding 4000 of its
// packets at a time and re-reading the file when the user moves outside them.
// Both show one heading line per packet or, in the details view, every
// display line; they offer copy, find, clear and save.
//
// What the window needs of the application and the local client comes
// through BTLogWindowHooks_t, so that the window works before (and without)
// them: without hooks a live window receives no packets and preferences live
// only as long as the process.
//
// User-interface thread only.
#include <memory>
#include <string>

#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "win32support/ui/listviewhelper.h"
#include "win32support/ui/mdichildwindow.h"

class BTLogWindow_t;
class LogFindDialog_t;
class QTimer;

struct BTLogWindowHooks_t {
  // Preferences: the log window rectangle, the details flag, the last find
  // text and the last log file path.
  bool (*get_window_rect)(Rect_t* rect) = nullptr;
  void (*set_window_rect)(const Rect_t& rect) = nullptr;
  bool (*get_details)() = nullptr;
  void (*set_details)(bool details) = nullptr;
  bool (*get_find_text)(std::string* text) = nullptr;
  void (*set_find_text)(const char* text) = nullptr;
  bool (*get_log_file_path)(std::string* path) = nullptr;
  void (*set_log_file_path)(const char* path) = nullptr;
  // The application learns of activations and of the window's end.
  void (*window_activated)(BTLogWindow_t* window, bool activated) = nullptr;
  void (*window_closed)(BTLogWindow_t* window) = nullptr;
  // The local client's live packet list: hands back the consumed list and
  // takes the packets logged since (either may be null).
  LinkedList_t<BTTransportPacket_t>* (*exchange_packet_list)(LinkedList_t<BTTransportPacket_t>* consumed) = nullptr;
  void (*set_live_log_window)(bool wants_packets, uint32 packet_limit) = nullptr;
  // The live window's pause timer expired (the application resumes it).
  void (*live_log_timer_expired)() = nullptr;
};
void SetBTLogWindowHooks(const BTLogWindowHooks_t* hooks);

// The owner-data list of the window's items.
class PacketViewHelper_t : public ListViewHelper_t {
 public:
  explicit PacketViewHelper_t(BTLogWindow_t* window);
  void GetItemText(int item, const char*& text, int& indent) override;
  // Escape deselects; Home, End, Page Up and Page Down move the view.
  bool OnKeyDown(uint16 virtual_key) override;

 private:
  BTLogWindow_t* m_window;
};

class BTLogWindow_t : public MDIChildWindow_t {
 public:
  static constexpr uint32 c_live_log_pause_timer_id = 0x117E1039;
  static constexpr int32 c_packet_notify_delay = 100;
  static constexpr int32 c_pause_live_log_packet_repeatitions = 5;
  static constexpr int32 c_busy_notification_packets = 15;

  // The live window.
  BTLogWindow_t();
  // A file window over the saved log at path.
  explicit BTLogWindow_t(const char* path);
  ~BTLogWindow_t() override;

  status_t ParseStatus() const { return m_parse_status; }
  bool IsLive() const { return m_log_file.empty(); }
  bool IsPaused() const { return m_live_log_paused; }
  bool Details() const { return m_details; }
  const char* LogFile() const { return m_log_file.c_str(); }
  LogFileEntryCache_t& Packets() { return m_packets; }
  PacketViewHelper_t& View() { return m_view; }

  void RefillLiveLog();
  void ResumeLiveLog();
  void ToggleDetails();
  void Clear();
  void SaveLogFile();
  void CopySelection();
  // The text of a list item (null when a re-read failed).
  const char* ItemText(int32 item);

  void ShowFindDialog();
  void FindNext(bool backward);
  void FindDialogClosed(const char* text);
  const char* FindText() const { return m_find_text.empty() ? nullptr : m_find_text.c_str(); }
  LogFindDialog_t* FindDialog() const { return m_find_dialog; }
  void ScrollIntoView(int32 item);

  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnResize(const Rect_t& frame, const Rect_t& interior) override;
  void OnActivate(bool activate) override;

  // Process-wide: the live log's packets while paused or without a window.
  static LinkedList_t<BTTransportPacket_t>& HeldLivePackets();
  static void FreeHeldLivePackets();

 private:
  void CreateView();
  bool ApplyLivePauseRule(LinkedList_t<BTTransportPacket_t>* list);
  void StartPauseTimer();
  void StopPauseTimer();
  void ReturnDiscarded();
  bool ReloadAt(int32 packet_index);
  // Brings a details line into the cache. A scan (find) in a direction wants
  // the window to lie ahead of the item, so that it reads each packet once;
  // browsing wants the item in the middle.
  bool MoveWindowToItem(int32 line_item, bool scan = false, bool backward = false);
  // The packet index of an item (moving the cache for a details line), -1 when
  // a re-read failed.
  int32 PacketOfItem(int32 item, int32* line_in_packet);
  // Selects the packet's items and returns its first item.
  int32 SelectPacket(int32 packet_index);
  int32 FirstLineOfCachedPacket(int32 packet_index);
  bool PacketContains(int32 packet_index, const char* text);
  void SavePreferences();
  void DropSelectionOutsideCache();
  // A failed re-read: the box, then the window closes itself once the
  // current event is done.
  void ReportReadFailure();
  int32 ItemCountForView() const;

  LinkedList_t<BTTransportPacket_t>* m_free_packets = nullptr;
  PacketList_t m_discarded_packets;
  std::string m_log_file;
  status_t m_parse_status = 0;
  LogFileEntryCache_t m_packets;
  // Where the file's records start (file windows), learnt by the first read.
  LogFileRecordIndex_t m_record_index;
  // The last details line found in the cache: its packet and that packet's
  // first line, valid while the cache's generation is unchanged, so that
  // neighbouring lines are found without walking the window from its start.
  uint32 m_line_cursor_generation = 0;
  int32 m_line_cursor_packet = -1;
  int32 m_line_cursor_first_line = 0;
  PacketViewHelper_t m_view;
  bool m_details = false;
  bool m_live_log_paused = false;
  uint8 m_pause_count = 0;
  LogFindDialog_t* m_find_dialog = nullptr;
  std::string m_find_text;
  QTimer* m_pause_timer = nullptr;
  bool m_failed = false;
  std::string m_item_text;
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
