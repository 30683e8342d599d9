// Selecting the offending characters of a failed byte-data parse.
#include "win32support/ui/bytedataedit.h"

#include <QString>
#include <QWidget>

#include <cstring>
#include <string>
#include <strings.h>

#include "win32support/assertsupport.h"
#include "win32support/bytedataparser.h"
#include "win32support/ui/controlkind.h"

int EditPositionFromWindowTextPosition(const char* window_text, int byte_position) {
  if (window_text == nullptr || byte_position <= 0) return 0;
  size_t length = strlen(window_text);
  size_t end = (size_t)byte_position < length ? (size_t)byte_position : length;
  // A position inside a UTF-8 sequence counts from the sequence's start.
  while (end > 0 && end < length && ((unsigned char)window_text[end] & 0xC0) == 0x80) end--;
  QString prefix = QString::fromUtf8(window_text, (qsizetype)end);
  // The widget holds "\n" where the window text has "\r\n".
  prefix.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  return (int)prefix.size();
}

void SelectByteDataError(void* edit_window, int start, int count) {
  QWidget* edit = static_cast<QWidget*>(edit_window);
  if (edit == nullptr) return;
  char class_name[16];
  GetControlClassName(edit, class_name, sizeof class_name);
  ASSERT_TEXT(strcasecmp(class_name, "EDIT") == 0, "stricmp( class_name, \"EDIT\" ) == 0");
  if (count < 0) count = 0;
  std::string text = GetWindowText(edit);
  int first = EditPositionFromWindowTextPosition(text.c_str(), start);
  int last = EditPositionFromWindowTextPosition(text.c_str(), start + count);
  edit->setFocus(Qt::OtherFocusReason);
  SetEditSelection(edit, first, last);
}

void InstallByteDataErrorSelector() { SetByteDataErrorSelector(SelectByteDataError); }
