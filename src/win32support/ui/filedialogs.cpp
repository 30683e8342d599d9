// The common open and save dialogs.
#include "win32support/ui/filedialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QStringList>

#include <atomic>

#include "win32support/debuglog.h"

namespace {

// Both limits count bytes of the UTF-8 text. Longer input is cut to fit, not refused.
const size_t cMaxFilterLength = 511;
const size_t cMaxFileNameLength = 511;

// Process-wide and atomic, so it may be set on one thread while another runs a dialog. Null means
// no hook.
std::atomic<FileDialogHook_t> g_hook{nullptr};

// Strips spaces only; tabs and other white space stay. A text of nothing but spaces comes back
// empty, which ParseFileDialogFilter relies on to drop blank patterns.
std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// Works in two passes: the text is cut into fields at the bars, then the fields are taken two by
// two. "Text|*.txt; *.log||" gives the fields "Text" and "*.txt; *.log", hence one filter with the
// patterns "*.txt" and "*.log". Null gives an empty list.
std::vector<FileDialogFilter_t> ParseFileDialogFilter(const char* filter) {
  std::vector<FileDialogFilter_t> filters;
  if (filter == nullptr) return filters;
  std::string text(filter);
  if (text.size() > cMaxFilterLength) text.resize(cMaxFilterLength);
  // "|" separates the fields; an empty field ends the list.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    std::string field = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // Stops at the closing "||", but equally after a single trailing bar. A text that starts with
    // a bar therefore yields no filters.
    if (field.empty()) break;
    fields.push_back(field);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Testing i + 1 against the size, rather than i against size() - 1, keeps the unsigned
  // arithmetic from wrapping when there are no fields.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    FileDialogFilter_t pair;
    pair.description = fields[i];
    size_t pattern_start = 0;
    const std::string& patterns = fields[i + 1];
    for (;;) {
      size_t semicolon = patterns.find(';', pattern_start);
      std::string pattern = Trimmed(
          patterns.substr(pattern_start, semicolon == std::string::npos ? std::string::npos : semicolon - pattern_start));
      if (!pattern.empty()) pair.patterns.push_back(pattern);
      if (semicolon == std::string::npos) break;
      pattern_start = semicolon + 1;
    }
    // A pair whose patterns were all blank, such as " ; ", is left out, so QtNameFilter never gets
    // an empty pattern list from here.
    if (!pair.patterns.empty()) filters.push_back(pair);
  }
  return filters;
}

std::string QtNameFilter(const FileDialogFilter_t& filter) {
  std::string description = Trimmed(filter.description);
  // Qt takes the patterns from the parentheses at the end of the text, so the
  // ones the description shows give way to the real ones.
  if (!description.empty() && description.back() == ')') {
    // Searching from the end removes only the last group: "Data (old) (*.dat)" becomes "Data
    // (old)".
    size_t open = description.rfind('(');
    if (open != std::string::npos) description = Trimmed(description.substr(0, open));
  }
  std::string patterns;
  for (const std::string& pattern : filter.patterns) {
    if (!patterns.empty()) patterns += ' ';
    patterns += pattern == "*.*" ? std::string("*") : pattern;
  }
  // Without a description the bare patterns, separated by spaces, are themselves a valid Qt name
  // filter.
  if (description.empty()) return patterns;
  return description + " (" + patterns + ")";
}

bool SafeFileDialog_t::Run(std::string& out) {
  // Loaded once, so the null test and the call use the same pointer even if the hook is changed in
  // between. It comes before the application check, so a hook answers without a QApplication too.
  FileDialogHook_t hook = g_hook.load();
  if (hook != nullptr) return hook(m_request, out);
  if (QGuiApplication::instance() == nullptr || QGuiApplication::platformName() == QLatin1String("offscreen")) {
    LogDebugMessage("File dialog (%s) without a user: cancelled\n", m_request.open ? "open" : "save");
    return false;
  }

  QFileDialog dialog(m_request.owner);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setSizeGripEnabled(true);
  dialog.setAcceptMode(m_request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  // The open dialog takes any name the user types, as the system's does.
  dialog.setFileMode(QFileDialog::AnyFile);
  if (!m_request.open) dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  // Leading dots are dropped, so ".txt" and "txt" give the same suffix.
  std::string extension = m_request.default_extension;
  while (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  if (!extension.empty()) dialog.setDefaultSuffix(QString::fromUtf8(extension.c_str()));
  if (!m_request.initial_folder.empty()) dialog.setDirectory(QString::fromUtf8(m_request.initial_folder.c_str()));
  QStringList name_filters;
  for (const FileDialogFilter_t& filter : m_request.filters)
    name_filters << QString::fromUtf8(QtNameFilter(filter).c_str());
  if (!name_filters.isEmpty()) dialog.setNameFilters(name_filters);
  // Follows setDirectory because a name without a path is resolved against the dialog's current
  // directory.
  if (!m_request.initial_file.empty()) dialog.selectFile(QString::fromUtf8(m_request.initial_file.c_str()));

  if (dialog.exec() != QDialog::Accepted) return false;
  QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  out = chosen.first().toStdString();
  return true;
}

bool ShowCommonFileDialog(bool open, void* owner, const char* default_extension, const char* initial_folder,
                          const char* initial_file, const char* filter, std::string& out) {
  FileDialogRequest_t request;
  request.open = open;
  // The cast from void* is unchecked: the caller must have passed a QWidget pointer or null.
  request.owner = static_cast<QWidget*>(owner);
  request.default_extension = TextOrEmpty(default_extension);
  request.initial_folder = TextOrEmpty(initial_folder);
  request.initial_file = TextOrEmpty(initial_file);
  if (request.initial_file.size() > cMaxFileNameLength) request.initial_file.resize(cMaxFileNameLength);
  request.filters = ParseFileDialogFilter(filter);
  SafeFileDialog_t dialog(request);
  // Run writes to a local, so out keeps its value even when a hook fills in a name and then
  // answers false.
  std::string chosen;
  if (!dialog.Run(chosen)) return false;
  out = chosen;
  return true;
}

bool ShowFileDialog(bool open, void* owner, const char* default_extension, const char* initial_folder,
                    const char* initial_file, const char* filter, std::string& out) {
  return ShowCommonFileDialog(open, owner, default_extension, initial_folder, initial_file, filter, out);
}

// The hook stays in force for all later runs until it is replaced or set to null.
void SetFileDialogHook(FileDialogHook_t hook) { g_hook.store(hook); }
