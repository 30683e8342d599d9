#pragma once
// The dialog that asks for the chip whose HCI documentation is written
// (dialog 1020, "Generate HCI Documentation").
//
// The rule that accepts or refuses a name belongs to the definition database
// (HCIDocChipNameRefusal), a library above this one, so the caller hands it in.
#include "win32support/ui/modaldialog.h"

inline constexpr uint16 cHCIDocDialogId = 1020;
inline constexpr int cHCIDocChipEditId = 1021;

class HCIDocDialog_t : public ModalDialog_t {
 public:
  // Null for an accepted name, else the text of the refusal box.
  typedef const char* (*ChipNameCheck_t)(const char* chip_name);

  explicit HCIDocDialog_t(ChipNameCheck_t check);
  ~HCIDocDialog_t() override;

  // Runs the dialog over the main frame. The chip name when it ended with OK,
  // else null; the name stays owned by the dialog (copy it before the dialog goes).
  const char* Run();
  void InitDialog() override;
  // An empty or refused name shows the "Invalid Chip Name" box and keeps the
  // dialog open; an accepted one becomes the chip name.
  bool OnOK() override;

  const char* ChipName() const { return m_chip_name; }

 private:
  ChipNameCheck_t m_check;
  char* m_chip_name = nullptr;
};

// Registers dialog 1020 (done by Run; exposed for tests).
void RegisterHCIDocDialogTemplate();
