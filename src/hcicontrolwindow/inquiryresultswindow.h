#pragma once
// The inquiry results window of one transport: one line per device found
// (BD_ADDR, class of device, responses seen), sorted by class of device. A
// chosen device becomes the transport's default BD_ADDR in the parameter
// memory; the devices listed now can be ignored ("Ignore Current Inquiry
// Results").
#include <vector>

#include "win32support/ui/mdichildwindow.h"

class HCIControlWindow_t;

class InquiryResultsWindow_t : public MDIChildWindow_t {
 public:
  explicit InquiryResultsWindow_t(HCIControlWindow_t* owner);
  ~InquiryResultsWindow_t() override;

  // The raw event from its event code on (its length already checked).
  void AddInquiryResult(const uint8* event, int32 length);
  // True when devices are ignored now.
  bool ToggleIgnore();
  void UseSelectedAddress();
  void SaveState();

  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnResize(const Rect_t& frame, const Rect_t& interior) override;
  void OnActivate(bool activate) override;
  bool OnDoubleClicked(WindowHandle_t control, int id, int index) override;

  WindowHandle_t List() const { return m_list; }
  int32 CountIgnored() const { return (int32)m_ignored.size(); }

 private:
  static CreateInfo_t MakeInfo(HCIControlWindow_t* owner);
  std::vector<std::string> Lines();
  // The interior width a whole line of the longest kind needs.
  int32 LineWidthNeeded();

  HCIControlWindow_t* m_owner;
  WindowHandle_t m_list = nullptr;
  std::vector<std::vector<uint8>> m_ignored;
};
