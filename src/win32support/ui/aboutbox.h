#pragma once
// The program's About dialog (dialog 1100): the product name in bold, the
// program's version, and a text the caller passes in, shown unchanged in a
// read-only field. Shown over the main frame for menu command 250.
#include "win32support/ui/modaldialog.h"

class QFont;

inline constexpr uint16 cAboutDialogId = 1100;
inline constexpr int cAboutPictureId = 1101;
inline constexpr int cAboutTitleId = 1102;
inline constexpr int cAboutVersionId = 1103;
inline constexpr int cAboutTextId = 1104;
// The icon resource whose picture the box shows.
inline constexpr int cAboutIconId = 110;

class AboutBox_t : public ModalDialog_t {
 public:
  // The text is not copied: it must outlive the box.
  explicit AboutBox_t(const char* text);
  ~AboutBox_t() override;

  // Runs the box over the main frame; returns when the user closes it.
  void Run();
  void InitDialog() override;
  bool OnOK() override;

  // The bold font of the title line while the box is initialised (tests).
  const QFont* TitleFont() const { return m_title_font; }

 private:
  const char* m_text;
  QFont* m_title_font = nullptr;
};

// Registers dialog 1100 (done by Run; exposed for tests).
void RegisterAboutBoxTemplate();
