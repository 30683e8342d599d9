// The application's side of paired test windows: finding and listing the
// windows of a kind, opening one from a window's "Open" button, and making a
// pairing consistent across all windows of the kind.
#include <cstring>

#include "btapp/btapp.h"
#include "btapp/pairedtestwindow.h"
#include "btapp/transportselectdialog.h"
#include "win32support/assertsupport.h"

namespace {

// Keeps the transmit and receive menus of the test windows of one kind in agreement. Throughput
// and SCO windows share the code and differ just in the kind passed in. The lists of tool windows
// are the source: windows are looked up there by transport, and TestWindowsChanged rebuilds the
// menus when a list changes. SynchronizeTestWindows then applies a chosen pair to both ends and
// releases earlier partners.
bool Same(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

}  // namespace

// Null means that no transport was given, that none of the windows uses it, or that the window
// found is not a paired test window.
PairedTestWindow_t* BTApp_t::FindTestWindow(int kind, const char* transport) {
  if (transport == nullptr) return nullptr;
  List_t<BTToolWindow_t>& list = ToolWindows(kind);
  for (int32 i = 0; i < list.CountItems(); ++i)
    if (strcmp(list.ItemAt(i)->Transport(), transport) == 0) return dynamic_cast<PairedTestWindow_t*>(list.ItemAt(i));
  return nullptr;
}

// Appends to the vector without clearing it first.
void BTApp_t::CollectTestWindows(int kind, std::vector<PairedTestWindow_t*>& windows) {
  List_t<BTToolWindow_t>& list = ToolWindows(kind);
  for (int32 i = 0; i < list.CountItems(); ++i)
    if (PairedTestWindow_t* window = dynamic_cast<PairedTestWindow_t*>(list.ItemAt(i))) windows.push_back(window);
}

PairedTestWindow_t* BTApp_t::FindThroughputWindow(const char* transport) {
  return FindTestWindow(eTWK_throughput, transport);
}
PairedTestWindow_t* BTApp_t::FindSCOWindow(const char* transport) { return FindTestWindow(eTWK_sco, transport); }
void BTApp_t::CollectThroughputWindows(std::vector<PairedTestWindow_t*>& windows) {
  CollectTestWindows(eTWK_throughput, windows);
}
void BTApp_t::CollectSCOWindows(std::vector<PairedTestWindow_t*>& windows) { CollectTestWindows(eTWK_sco, windows); }

void BTApp_t::TestWindowsChanged(int kind) {
  if (IsQuitting()) return;
  std::vector<PairedTestWindow_t*> windows;
  CollectTestWindows(kind, windows);
  for (PairedTestWindow_t* window : windows) window->RebuildSynchronizeMenus();
}

// A window already open on the chosen transport is activated and returned instead of a second one.
// Null means that the dialog was cancelled or no window could be made.
PairedTestWindow_t* BTApp_t::OpenTestWindowFromWindow(int kind) {
  TransportSelectDialog_t dialog;
  std::string features;
  const char* chosen = dialog.Run(kind, features);
  if (chosen == nullptr) return nullptr;
  const std::string transport = chosen;
  return dynamic_cast<PairedTestWindow_t*>(
      OpenToolWindowOnTransport(kind, transport.c_str(), features.empty() ? nullptr : features.c_str()));
}

PairedTestWindow_t* BTApp_t::OpenThroughputWindowFromWindow() { return OpenTestWindowFromWindow(eTWK_throughput); }
PairedTestWindow_t* BTApp_t::OpenSCOWindowFromWindow() { return OpenTestWindowFromWindow(eTWK_sco); }

// Pairs the transmitter on tx with the receiver on rx; a null on one side releases the other. If A
// sent to B and now sends to C, A's transmit menu is set to C, B's receive menu is cleared through
// the previous name, and C's receive menu is set to A.
void BTApp_t::SynchronizeTestWindows(int kind, const char* tx, const char* rx, const char* chosen_by) {
  std::vector<PairedTestWindow_t*> windows;
  CollectTestWindows(kind, windows);
  for (PairedTestWindow_t* w : windows) {
    // A window may have gone while an earlier one was served.
    if (FindTestWindow(kind, w->Transport()) != w) continue;
    std::string previous;
    if (Same(tx, w->Transport())) {
      w->SynchronizeTransmitMenu(rx, &previous);
      if (!previous.empty())
        if (PairedTestWindow_t* old = FindTestWindow(kind, previous.c_str()))
          old->SynchronizeReceiveMenu(nullptr, nullptr);
      // The receiving window made the choice: its settings win. The windows
      // pass their own transport text, so the pointers tell who chose.
      if (rx != nullptr && rx == chosen_by) {
        PairedTestWindow_t* other = FindTestWindow(kind, rx);
        ASSERT_TEXT(other != nullptr, "other_window");
        if (other != nullptr) w->TakeReceiveSettingsOf(other);
      }
    }
    // Not an alternative to the branch above: if tx and rx name the same transport, one window
    // plays both parts. The name left over from the first part is therefore cleared.
    if (Same(rx, w->Transport())) {
      previous.clear();
      w->SynchronizeReceiveMenu(tx, &previous);
      if (!previous.empty())
        if (PairedTestWindow_t* old = FindTestWindow(kind, previous.c_str()))
          old->SynchronizeTransmitMenu(nullptr, nullptr);
      if (tx != nullptr && tx == chosen_by) {
        PairedTestWindow_t* other = FindTestWindow(kind, tx);
        ASSERT_TEXT(other != nullptr, "other_window");
        if (other != nullptr) w->TakeTransmitSettingsOf(other);
      }
    }
    // Third windows that still claim one end are released. With A now sending to C, a window D
    // that had C as its receiver loses that choice, and so does one that had A as its sender. When
    // a pair is dissolved there is no new claim, so this is skipped.
    if (tx != nullptr && rx != nullptr) {
      std::string partner;
      if (!Same(tx, w->Transport()) && w->GetTransmitSynchronizeSelection(partner) && partner == rx)
        w->SynchronizeTransmitMenu(nullptr, nullptr);
      if (!Same(rx, w->Transport()) && w->GetReceiveSynchronizeSelection(partner) && partner == tx)
        w->SynchronizeReceiveMenu(nullptr, nullptr);
    }
  }
}

void BTApp_t::SynchronizeThroughputWindows(const char* tx, const char* rx, const char* chosen_by) {
  SynchronizeTestWindows(eTWK_throughput, tx, rx, chosen_by);
}
void BTApp_t::SynchronizeSCOWindows(const char* tx, const char* rx, const char* chosen_by) {
  SynchronizeTestWindows(eTWK_sco, tx, rx, chosen_by);
}
