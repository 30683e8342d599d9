#pragma once
// The "Manual Read/Write" dialog of a download window whose serial boot
// download stands in manual standby: each Execute sends one manual operation
// (media select, read, write, sector or chip erase) for the owner's transport,
// Reset (or Escape) sends the reset. It blocks only its owner while it is open
// and remembers its fields per transport.
#include <functional>
#include <string>
#include <vector>

#include "win32support/ui/mdisemimodaldialog.h"

// Control positions, in the order the controls are created.
enum ManualDownloadControl_t : int {
  eMDWC_media_select = 0,  // the five operation radio buttons, in operation order
  eMDWC_read,
  eMDWC_write,
  eMDWC_sector_erase,
  eMDWC_chip_erase,
  eMDWC_media_label,
  eMDWC_media_list,
  eMDWC_type_label,
  eMDWC_type_list,
  eMDWC_address_label,
  eMDWC_address_edit,
  eMDWC_length_label,
  eMDWC_length_edit,
  eMDWC_data_label,
  eMDWC_data_edit,
  eMDWC_count,
};

class ManualDownloadWindow_t : public MDISemiModalDialog_t {
 public:
  // owner: the download window it blocks; transport: the owner's transport;
  // closed: called by the destructor before the settings are stored;
  // read_write_mode: the owner's read/write mode. The operations are frames
  // of the serial boot protocol: in an HCI read/write mode, where the line
  // speaks HCI, Execute and Reset are refused at once with a box.
  ManualDownloadWindow_t(MDIChildWindow_t* owner, const char* transport, std::function<void()> closed,
                         uint32 read_write_mode = 0);
  ~ManualDownloadWindow_t() override;

  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;
  // 0 Execute, 1 Reset.
  void OnDismiss(uint8 button_index) override;

  void UpdateControls();
  void UpdateLength();
  // Pairs of hexadecimal digits with single spaces between them; the empty
  // text is valid with no bytes.
  static bool ParseData(const std::string& text, std::vector<uint8>& bytes);
  void LoadSettings();
  void SaveSettings();

  const char* Transport() const { return m_transport.c_str(); }
  WindowHandle_t Control(int position) const { return m_controls[(size_t)position]; }
  // The operation of the last checked radio button, 0 when none.
  uint8 Operation();

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void CreateControls();
  std::string Text(int position);
  void Enable(int position, bool on);
  void ShowInputError(const char* title, const char* text, int focus);

  std::string m_transport;
  std::function<void()> m_closed;
  std::vector<WindowHandle_t> m_controls;
  uint8 m_last_operation = 0;
  uint32 m_read_write_mode = 0;
};
