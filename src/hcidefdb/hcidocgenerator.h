#pragma once
// Writes the contents of a definition database as one self-contained HTML
// page: the HCI command set of a named chip (HCI documentation) or a file of
// configuration-item definitions (configuration documentation).
//
// Every text taken from the database or the caller (names, section names,
// comments, documentation, the title) is escaped for HTML (& < > "); the ids
// and link targets use a safe form of the name that keeps letters, digits,
// blanks and "_-.:" and writes any other byte as "~" and two hex digits.
#include "hcidefdb/hcidefdb.h"
#include "win32support/bufferedfile.h"
#include "win32support/supportdefs.h"

class HCIDocGenerator_t : public BufferedFile_t {
 public:
  HCIDocGenerator_t();
  ~HCIDocGenerator_t() override;

  // hci: HCI documentation (supported-command and event tables, return
  // parameters); chip_name null: every command counts as supported with no
  // comment. Returns the first failed step's status, else that of Close.
  status_t Generate(const HCIDefDB_t& database, bool hci, const char* chip_name, const char* title,
                    const char* path);

 private:
  status_t WriteText(const char* text);
  // printf-style, rendered without a length limit (a long name is not cut).
  status_t Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The page's parts, in order (the supported-command and event tables in
  // HCI documentation only); each returns the first failed write's status.
  struct Page_t;
  status_t WriteContents(const Page_t& page);
  status_t WriteSupportedCommands(const Page_t& page);
  status_t WriteDefinitions(const Page_t& page);
  status_t WriteDefinition(const Page_t& page, const HCICommandInfo_t& command);
  status_t WriteSupportedEvents(const Page_t& page);
  status_t AddParameterDefinition(const HCIParamInfo_t& param);
  status_t AddValueTable(const char* caption, const List_t<HCIEnumValue_t>& values);
};

// The chip-name check of the documentation dialog: null for an accepted name,
// else the refusal text of the "Invalid Chip Name" box. Names begin with
// "JQN20" or "JQN4" (case-sensitive).
const char* HCIDocChipNameRefusal(const char* chip_name);
inline constexpr const char* cHCIDocInvalidChipNameCaption = "Invalid Chip Name";
