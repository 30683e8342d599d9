#pragma once
// What the application asks of a test window that can be paired with a
// window of its own kind on another local transport (the throughput and SCO
// windows): the transmit panel of one window with the receive panel of the
// other, so that starting, aborting and the settings of one panel reach its
// partner. The pairing lives in the windows' "Synchronize with local
// transport:" controls alone; the application keeps the pairings of all
// windows of a kind consistent (BTApp_t::SynchronizeThroughputWindows,
// BTApp_t::SynchronizeSCOWindows). User-interface thread only.
#include <string>

#include "btapp/btoolwindow.h"

class PairedTestWindow_t : public BTToolWindow_t {
 public:
  using BTToolWindow_t::BTToolWindow_t;

  // The partner list's current text; true when it is not empty.
  virtual bool GetTransmitSynchronizeSelection(std::string& partner) = 0;
  virtual bool GetReceiveSynchronizeSelection(std::string& partner) = 0;
  // Sets (partner given) or clears (null) the panel's partner; previous, when
  // given, receives the partner it had before ("" for none or no change).
  virtual void SynchronizeTransmitMenu(const char* partner, std::string* previous) = 0;
  virtual void SynchronizeReceiveMenu(const char* partner, std::string* previous) = 0;
  // Brings both partner lists in line with the open windows of the kind.
  virtual void RebuildSynchronizeMenus() = 0;
  // This window's transmit panel takes the receive settings of the other
  // window (collected for peer, without error boxes; invalid ones are not
  // taken), and the twin: the receive panel takes the other's transmit ones.
  virtual void TakeReceiveSettingsOf(PairedTestWindow_t* other) = 0;
  virtual void TakeTransmitSettingsOf(PairedTestWindow_t* other) = 0;
};
