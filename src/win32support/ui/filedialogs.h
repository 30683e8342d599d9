#pragma once
// The common open and save dialogs, on QFileDialog.
//
// The filter is the system's text of description and pattern pairs separated
// by "|" and ended by "||" ("Text Files (*.txt)|*.txt|All Files (*.*)|*.*||");
// several patterns of one pair are separated by ";". At most 511 characters
// of it are used, and at most 511 of the initial file name.
//
// A run without a user (the offscreen platform) cannot answer a dialog: the
// dialog is not shown, the request is logged and the answer is "cancelled",
// unless a test has set a hook that answers in its place.
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

class QWidget;

struct FileDialogFilter_t {
  std::string description;            // as written, "Text Files (*.txt)"
  std::vector<std::string> patterns;  // "*.txt"
};

// Splits the filter into its pairs; a trailing description without a pattern
// is dropped.
std::vector<FileDialogFilter_t> ParseFileDialogFilter(const char* filter);
// The Qt name filter of a pair: the description without a parenthesised
// pattern list at its end, then the patterns in parentheses, "*.*" read as
// "every file" ("*").
std::string QtNameFilter(const FileDialogFilter_t& filter);

struct FileDialogRequest_t {
  bool open = true;
  QWidget* owner = nullptr;
  std::string default_extension;  // without the dot; appended to a name that has none
  std::string initial_folder;
  std::string initial_file;
  std::vector<FileDialogFilter_t> filters;
};

// The file dialog of the system: the request's dialog, resizable, and for a
// save dialog a prompt before overwriting an existing file.
class SafeFileDialog_t {
 public:
  explicit SafeFileDialog_t(const FileDialogRequest_t& request) : m_request(request) {}
  // True when the user chose a file; its full path is then in out.
  bool Run(std::string& out);

 private:
  FileDialogRequest_t m_request;
};

// True when the user chose a file, whose full path is then in out; out is
// unchanged otherwise. owner is a widget or null; default_extension,
// initial_folder, initial_file and filter may be null.
bool ShowCommonFileDialog(bool open, void* owner, const char* default_extension, const char* initial_folder,
                          const char* initial_file, const char* filter, std::string& out);
// Forwards to ShowCommonFileDialog.
bool ShowFileDialog(bool open, void* owner, const char* default_extension, const char* initial_folder,
                    const char* initial_file, const char* filter, std::string& out);

// Test hook: answers every file dialog instead of showing it; null removes it.
typedef bool (*FileDialogHook_t)(const FileDialogRequest_t& request, std::string& out);
void SetFileDialogHook(FileDialogHook_t hook);
