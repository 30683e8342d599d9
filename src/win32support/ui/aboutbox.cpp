// The About dialog.
#include "win32support/ui/aboutbox.h"

#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QWidget>

#include <string>

#include "platform/diagnostics.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/mdiapplication.h"
#include "win32support/ui/uiresources.h"
#include "win32support/ui/windowrules.h"

namespace {

// Builds and runs the About dialog from a static template. Run registers the template and hands
// control to the modal dialog base, with the main frame as parent if there is an application
// object. InitDialog then fills the controls, which it looks up by the ids in the template: title
// font, picture, version and the caller's text. The box owns only the title font; the text stays
// with the caller.
inline constexpr int cOkId = 1;  // IDOK
inline constexpr int cAboutPictureSize = 64;

const DialogItemTemplate_t cAboutItems[] = {
    {"STATIC", nullptr, 0, 0, 7, 7, 64, 64, cAboutPictureId},
    {"STATIC", "Corvanta Harpwise", 0, 0, 58, 7, 139, 13, cAboutTitleId},
    {"STATIC", "VERSION INFO", 0, 0, 58, 22, 138, 8, cAboutVersionId},
    {"STATIC", "Copyright (C) Corvanta.  All rights reserved.", 0, 0, 58, 33, 178, 8, -1},
    {"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 201, 7, 35, 14, cOkId},
    {"EDIT", nullptr, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, 58,
     48, 145, 48, cAboutTextId},
};

const DialogTemplate_t cAboutTemplate = {
    "About Corvanta Harpwise", 243, 103, "MS Sans Serif", 8, cAboutItems,
    (int)(sizeof cAboutItems / sizeof cAboutItems[0]),
};

}  // namespace

// Comparing the template's address makes repeated calls harmless: registration is skipped while
// this very template is the one found for the id.
void RegisterAboutBoxTemplate() {
  if (FindDialogTemplate(cAboutDialogId) != &cAboutTemplate) RegisterDialogTemplate(cAboutDialogId, &cAboutTemplate);
}

AboutBox_t::AboutBox_t(const char* text) : m_text(text) {}

AboutBox_t::~AboutBox_t() {
  delete m_title_font;
  m_title_font = nullptr;
}

void AboutBox_t::Run() {
  RegisterAboutBoxTemplate();
  MDIApplication_t* app = MDIApplication_t::Singleton();
  ModalDialog_t::Run(app ? (void*)app->InstanceHandle() : nullptr, app ? app->MainFrameWindowHandle() : nullptr,
                     cAboutDialogId);
}

void AboutBox_t::InitDialog() {
  WindowHandle_t title = GetDlgItem(m_dialog_handle, cAboutTitleId);
  WindowHandle_t version = GetDlgItem(m_dialog_handle, cAboutVersionId);
  WindowHandle_t text = GetDlgItem(m_dialog_handle, cAboutTextId);

  // The title line in bold: the dialog's font at its own height.
  delete m_title_font;
  // Starts from the title's current font, so only weight and style hint change. Without a title
  // control a default font is used, and TitleFont still has something to return.
  m_title_font = new QFont(title ? title->font() : QFont());
  m_title_font->setBold(true);
  m_title_font->setStyleHint(QFont::SansSerif);
  if (title != nullptr) {
    title->setFont(*m_title_font);
    title->update();
  }

  // The picture of the program.
  if (QLabel* picture = qobject_cast<QLabel*>(GetDlgItem(m_dialog_handle, cAboutPictureId))) {
    // A bitmap static takes the bitmap's own size: 64 by 64 pixels.
    picture->resize(cAboutPictureSize, cAboutPictureSize);
    QIcon icon = FindIconResource(cAboutIconId);
    // Without an icon the picture control is left as the template made it.
    if (!icon.isNull()) picture->setPixmap(icon.pixmap(cAboutPictureSize, cAboutPictureSize));
  }

  std::string path;
  status_t status = GetApplicationPath(path);
  ASSERT_TEXT(success(status), "success( GetApplicationPath(&string) )");
  // The product version the build gives the program file.
  uint16_t parts[4] = {0, 0, 0, 0};
  // The parts start at zero, so any part the call does not set shows as 0.
  PlatformFileVersion(parts);
  std::string version_text = FormatVersionText(parts[0], parts[1], parts[2], parts[3]);

  if (version != nullptr) SetControlText(version, version_text.c_str());
  if (text != nullptr) SetControlText(text, m_text ? m_text : "");
}

// There is no input to check, so OK is accepted at once.
bool AboutBox_t::OnOK() { return true; }
