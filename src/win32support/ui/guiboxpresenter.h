#pragma once
// The box presenter of the program: every message box on a QMessageBox.
//
// The box runs its own (nested) event loop, so the messages that the server
// thread posts to the user-interface thread keep being delivered while it is
// open (ShowMessageBox clears the application's draining flag first). A box
// asked for on another thread is shown by the user-interface thread while the
// asking thread waits for the answer; once the application's message loop has
// ended nobody can answer there, and such a box takes the no-user answer.
// An answer that is none of the box's buttons (a box closed without one)
// becomes the no-user default (SanitizeBoxAnswer): never Abort.
#include "platform/boxpresenter.h"

class GuiBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override;
};

class QMessageBox;

// Builds the box of a request, not shown yet: the text as it is written
// (no markup), its own line breaks kept, the columns that tabs separate
// lined up, and the box wide enough for its caption.
void BuildMessageBox(QMessageBox& box, const MessageBoxRequest_t& request);

// The process's GUI presenter.
GuiBoxPresenter_t* GetGuiBoxPresenter();
// Installs the GUI presenter unless the program runs on the offscreen
// platform, where nobody could answer and the no-user presenter stays.
void InstallGuiBoxPresenterUnlessOffscreen();
// Whether the user-interface thread's main message loop has ended; boxes of
// other threads then take the no-user answer. Set by MDIApplication_t::Run.
void SetGuiMessageLoopEnded(bool ended);
