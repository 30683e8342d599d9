#pragma once
// "Import Report Descriptor": a name and the descriptor's bytes as text. OK
// checks both, separates the bytes by report ID and adds the descriptor to the
// shared list (asking about replacements); a parse error selects the line of
// the failing byte and keeps the dialog open. It blocks only its HID window.
#include <string>

#include "win32support/ui/mdisemimodaldialog.h"

class HIDProfileWindow_t;

class ImportReportDescriptorDialog_t : public MDISemiModalDialog_t {
 public:
  explicit ImportReportDescriptorDialog_t(HIDProfileWindow_t* owner);
  ~ImportReportDescriptorDialog_t() override;

  void OnDismiss(uint8 button_index) override;
  void OnResize(const Rect_t& frame, const Rect_t& interior) override;

  WindowHandle_t NameEdit() const { return m_name_edit; }
  WindowHandle_t DescriptorEdit() const { return m_descriptor_edit; }
  // The selection a parse error made in the descriptor edit (first, count).
  int SelectionStart() const { return m_selection_start; }
  int SelectionLength() const { return m_selection_length; }

  // The text range of the line that holds byte number offset of the text
  // (counting bytes as the byte parser reads them line by line), or false.
  static bool LineOfByte(const std::string& text, int32 offset, int* start, int* length);

 private:
  static CreateInfo_t MakeInfo();
  void ShowError(const char* caption, const char* text, WindowHandle_t focus);

  HIDProfileWindow_t* m_window;
  WindowHandle_t m_name_label = nullptr;
  WindowHandle_t m_name_edit = nullptr;
  WindowHandle_t m_descriptor_edit = nullptr;
  int m_selection_start = -1;
  int m_selection_length = 0;
};
