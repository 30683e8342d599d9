// The documentation commands: HTML of the HCI database or of a configuration file.
#include <memory>
#include <string>

#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidocgenerator.h"
#include "win32support/ui/chipnamedialog.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

// Builds an HTML document from either the shared HCI database or a configuration definition file
// the user picks. Both branches only prepare a database pointer and a title; the common second
// half then proposes a file name, asks where to save and runs the generator. Cancelling a dialog
// returns at once without a message, while a failed load or generation leaves its text in failure,
// which the single box at the end shows.
void BTApp_t::OnGenerateDocs(bool is_hci) {
  std::string failure;
  std::string chip;
  std::string title;
  std::unique_ptr<HCIDefDB_t> config_database;
  const HCIDefDB_t* database = nullptr;
  if (is_hci) {
    HCIDocDialog_t dialog(HCIDocChipNameRefusal);
    const char* typed = dialog.Run();
    if (typed == nullptr) return;
    chip = typed;
    database = &g_hcidef_db;
    title = chip + " Commands and Events";
  } else {
    // The program folder's "ConfigDefs", or the program folder when that is
    // missing: a folder that does not exist would leave the dialog in the
    // working folder.
    std::string folder, program;
    // If the program folder itself cannot be found, folder stays empty and the dialog gets a null
    // start folder.
    if (success(GetApplicationFolder(program)) && !success(FindExistingFolder((program + "/ConfigDefs").c_str(), folder)))
      folder = program;
    std::string path;
    if (!ShowFileDialog(true, MainFrameWindowHandle(), "txt", folder.empty() ? nullptr : folder.c_str(), nullptr,
                        "HCI Definition files (*.hdf)|*.hdf||", path))
      return;
    // Owned outside this branch because database still points to it when the generator runs below.
    config_database = std::make_unique<HCIDefDB_t>(path.c_str());
    if (!success(config_database->Load())) {
      failure = "Parsing the selected definition file failed.";
      config_database.reset();
    } else {
      database = config_database.get();
      title = BuildConfigDocTitle(path.c_str(), TodayLocalDate());
    }
  }
  // Null only after a failed load: no output file is asked for and control falls through to the
  // failure box.
  if (database != nullptr) {
    std::string output;
    std::string proposed = ProposedDocFileName(title);
    if (!ShowFileDialog(false, MainFrameWindowHandle(), "html", nullptr, proposed.c_str(),
                        "HTML Files (*.htm,*.html)|*.htm;*.html||", output))
      return;
    HCIDocGenerator_t generator;
    status_t status = generator.Generate(*database, is_hci, is_hci ? chip.c_str() : nullptr, title.c_str(),
                                         output.c_str());
    if (!success(status)) failure = StatusText(status, "Creating the documentation file failed: ");
  }
  if (!failure.empty())
    ShowMessageBox(nullptr, "Generating ConfigDef Doc Failure", failure.c_str(), eMBI_error, eMBB_ok);
}
