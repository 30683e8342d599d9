// The configuration-data parser: the parse and its reports, the reading of
// the source and the hooks the definitions call (the SDP database check).
// The lexer with INCLUDE handling is configfileparser_lexer.cpp, the actions
// of the grammar, the XDATA gap bookkeeping and the completion step
// configfileparser_actions.cpp; the grammar itself is configfileparser.y.
#include "download/configfileparser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configdataentry.h"
#include "download/configmap.h"
#include "download/releaseconfigstatemachine.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"
#include "win32support/bytedataparser.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

// The generated grammar (configfileparser.y).
int ConfigDataRunGrammar(ConfigFileParser_t* parser);

const ConfigTokenRow_t c_config_tokens[24] = {
    {eCFGTOK_DEFINITION, true, "DEFINITION"},
    {eCFGTOK_INCLUDE, true, "INCLUDE"},
    {eCFGTOK_fs_in_patch_ram, true, "fs_in_patch_ram"},
    {eCFGTOK_ANGLE_BRACKETED_STRING, false, "ANGLE_BRACKETED_STRING"},
    {eCFGTOK_QUOTED_STRING, false, "QUOTED_STRING"},
    {eCFGTOK_UNICODE, true, "UNICODE"},
    {eCFGTOK_INT_VALUE, false, "INT_VALUE"},
    {eCFGTOK_XDATA_GAP_MAP, true, "XDATA_GAP_MAP"},
    {eCFGTOK_GAP, true, "GAP"},
    {eCFGTOK_ENTRY, true, "ENTRY"},
    {eCFGTOK_DIRECT_LOAD, true, "DIRECT_LOAD"},
    {eCFGTOK_RELOCATABLE, true, "RELOCATABLE"},
    {eCFGTOK_CODE, true, "CODE"},
    {eCFGTOK_ENTRY_POINT, true, "ENTRY_POINT"},
    {eCFGTOK_HEX_RECORD, false, "HEX_RECORD"},
    {eCFGTOK_INTERNAL_ADDR_REF, true, "INTERNAL_ADDR_REF"},
    {eCFGTOK_XDATA_USED_BY_PATCH, true, "XDATA_USED_BY_PATCH"},
    {eCFGTOK_XDATA, true, "XDATA"},
    {eCFGTOK_UNIT, true, "UNIT"},
    {eCFGTOK_ABSOLUTE, true, "ABSOLUTE"},
    {eCFGTOK_COMMENTED_BYTES, true, "COMMENTED_BYTES"},
    {eCFGTOK_APP_META_DATA, true, "APP_META_DATA"},
    {eCFGTOK_APP_META_DATA_SECTION, true, "APP_META_DATA_SECTION"},
    {eCFGTOK_LAUNCH_VECTOR, true, "LAUNCH_VECTOR"},
};

namespace {

const char* TokenRowName(int32 token) {
  for (const ConfigTokenRow_t& row : c_config_tokens)
    if (row.token == token) return row.name;
  return nullptr;
}

}  // namespace

// ---- FW2 test ------------------------------------------------------------------

ConfigSourceFormat_t TestConfigSourceFW2Text(const char* text, size_t length) {
  size_t pos = 0;
  for (int line = 0; line < 10 && pos < length; line++) {
    std::string upper;
    while (pos < length && text[pos] != '\n' && text[pos] != '\r' && upper.size() < 256) {
      char c = text[pos++];
      upper += (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    while (pos < length && text[pos] != '\n' && text[pos] != '\r') pos++;  // the rest of a long line
    if (pos < length && text[pos] == '\r') pos++;
    if (pos < length && text[pos] == '\n') pos++;
    const size_t hash = upper.find('#');
    if (hash == std::string::npos) continue;
    const size_t marker = upper.find("DO NOT EDIT MANUALLY", hash);
    if (marker == std::string::npos) continue;
    const size_t fw2 = upper.find("FW2", marker);
    if (fw2 == std::string::npos) continue;
    return {true, upper.find("INCLUDEDSCRC32", fw2) != std::string::npos,
            upper.find("INCLUDESSCRC32", fw2) != std::string::npos};
  }
  return {false, false, false};
}

ConfigSourceFormat_t TestConfigSourceFW2(BufferedFile_t& file) {
  std::string text;
  char line[260];
  for (int i = 0; i < 10; i++) {
    const int32 n = file.ReadLine(line, sizeof line);
    if (n < 0) {
      // A line longer than the buffer is cut; the test only looks at the start.
      break;
    }
    text.append(line, (size_t)n);
    text += '\n';
  }
  return TestConfigSourceFW2Text(text.data(), text.size());
}

// ---- Construction ----------------------------------------------------------------

ConfigFileParser_t::ConfigFileParser_t(ConfigParseState_t& state, ReleaseConfigStateMachine_t* release_owner)
    : m_state(state),
      m_root(this),
      m_xdata_gaps(8),
      m_relocation_list(8),
      m_reference_list(8),
      m_entry_points(new BTCommandContainer_t()),
      m_release_owner(release_owner),
      m_unclaimed_strings(8) {}

ConfigFileParser_t::~ConfigFileParser_t() {
  if (m_include_file != nullptr) {
    delete m_include_file;
    m_include_file = nullptr;
  }
  if (m_include_buffered_file != nullptr) {
    m_include_buffered_file->Close();
    delete m_include_buffered_file;
  }
  delete m_entry;
  delete m_sdp_database;
  delete m_hci_def_db;
  delete m_entry_points;
  while (m_xdata_gaps.CountItems() > 0) delete m_xdata_gaps.RemoveLastItem();
}

void ConfigFileParser_t::AppMetaDataInt(const char*, const char*, char* key, uint32, bool) { delete[] key; }

void ConfigFileParser_t::AppMetaDataString(const char*, const char*, char* key, char* text) {
  delete[] key;
  delete[] text;
}

// ---- The parse -----------------------------------------------------------------

status_t ConfigFileParser_t::ParseConfigFile(BufferedFile_t* file, HexRecordList_t* records,
                                             HexRecordList_t* direct_load, bool arm, XDATAGapList_t* gaps,
                                             uint8 max_record_size, char first_char, std::string* error_text,
                                             std::string* notes) {
  ASSERT(m_records_list == nullptr && m_hci_def_db == nullptr && m_xdata_gaps.CountItems() == 0 &&
         m_entry == nullptr && m_sdp_database == nullptr);
  m_file = file;
  m_records_list = records;
  m_direct_load_list = direct_load;
  m_arm = arm;
  m_max_record_size = max_record_size == 0 ? 16 : max_record_size;
  m_error_text = error_text;
  m_notes = notes;
  if (notes != nullptr) notes->clear();
  if (first_char != 0) {
    m_read_buffer[0] = (uint8)first_char;
    m_read_count = 1;
    m_read_position = 0;
  }

  m_state.launch_vector = -1;
  m_state.token_texts.Clear();
  m_state.ResetEncoding();
  const int result = ConfigDataRunGrammar(this);
  if (result != 0 && success(m_error)) SetStatus(eSTAT_parse_error);

  if (success(m_error) && (!m_complete || m_unclaimed_strings.CountItems() > 0)) m_error = eSTAT_parse_error;
  delete m_entry;
  m_entry = nullptr;
  if (m_include_file != nullptr) {
    delete m_include_file;
    m_include_file = nullptr;
  }
  if (m_include_buffered_file != nullptr) {
    m_include_buffered_file->Close();
    delete m_include_buffered_file;
    m_include_buffered_file = nullptr;
  }
  delete m_sdp_database;
  m_sdp_database = nullptr;
  delete m_hci_def_db;
  m_hci_def_db = nullptr;
  while (m_relocation_list.CountItems() > 0) delete m_relocation_list.RemoveLastItem();
  while (m_reference_list.CountItems() > 0) delete m_reference_list.RemoveLastItem();
  while (m_unclaimed_strings.CountItems() > 0) delete[] m_unclaimed_strings.RemoveLastItem();
  if (gaps != nullptr) {
    while (m_xdata_gaps.CountItems() > 0) gaps->AddItem(m_xdata_gaps.RemoveFirstItem());
  }
  return m_error;
}

void ConfigFileParser_t::SetStatus(status_t status) {
  if (success(m_root->m_error)) m_root->m_error = success(status) ? eSTAT_parse_error : status;
}

// ---- Reports ----------------------------------------------------------------------

ConfigFileParser_t* ConfigFileParser_t::Innermost() {
  ConfigFileParser_t* p = m_root;
  while (p->m_include_file != nullptr) p = p->m_include_file;
  return p;
}

void ConfigFileParser_t::ReportParseError(const char* message, bool after, status_t status) {
  ConfigFileParser_t* root = m_root;
  root->SetStatus(success(status) ? eSTAT_parse_error : status);
  ConfigFileParser_t* inner = root->Innermost();
  const char* file_name = inner->m_file && inner->m_file->Name() ? inner->m_file->Name() : "";
  const int32 token = inner->m_prev_token < 0 ? 0 : inner->m_prev_token;
  const char* after_text = after ? " after" : "";
  std::string line;
  char buffer[2048];
  if (const char* name = TokenRowName(token)) {
    snprintf(buffer, sizeof buffer, "PARSE ERROR, %s line %d,%s token %s, error=\"%s\"\n", file_name,
             inner->m_token_line, after_text, name, message);
  } else if (token < 33 || token > 126) {
    snprintf(buffer, sizeof buffer, "PARSE ERROR, %s line %d,%s token #%d, error=\"%s\"\n", file_name,
             inner->m_token_line, after_text, token, message);
  } else {
    snprintf(buffer, sizeof buffer, "PARSE ERROR, %s line %d,%s token '%c' error=\"%s\"\n", file_name,
             inner->m_token_line, after_text, (char)token, message);
  }
  line = buffer;
  if (!root->m_hdf_error.empty()) line += " (HDF ERROR: " + root->m_hdf_error + ")\n";
  LogDebugMessage("%s", line.c_str());
  if (!root->m_reported) {
    root->m_reported = true;
    if (root->m_error_text != nullptr) *root->m_error_text = line;
  }
  root->m_ended = true;
}

void ConfigFileParser_t::ReportParseStatus(const char* message, status_t status) {
  ReportParseError(message, false, status);
}

void ConfigFileParser_t::ReportContentError(status_t status) {
  std::string text;
  GetStatusText("Invalid config data content: ", status, text);
  ReportParseError(text.c_str(), false, status);
}

void ConfigFileParser_t::GrammarError(const char* message) {
  if (strcmp(message, "parse error") == 0) message = "Illegal construct";
  ReportParseError(message, false, eSTAT_parse_error);
}

// ---- Reading -------------------------------------------------------------------------

int32 ConfigFileParser_t::ReadChar() {
  if (m_pushed_back) {
    m_pushed_back = false;
    return m_last_char;
  }
  if (m_input_ended) {
    m_last_char = -1;
    return -1;
  }
  if (m_read_position >= m_read_count) {
    const int32 n = m_file->Read(m_read_buffer, (int32)sizeof m_read_buffer);
    if (n < 0) {
      m_root->SetStatus(n);
      m_root->m_ended = true;
    }
    if (n <= 0) {
      m_input_ended = true;
      m_last_char = -1;
      return -1;
    }
    m_read_count = n;
    m_read_position = 0;
  }
  const int32 c = m_read_buffer[m_read_position++];
  if (c == 0) {
    m_input_ended = true;
    m_last_char = -1;
    return -1;
  }
  CountLine(c);
  m_last_char = c;
  return c;
}

void ConfigFileParser_t::CountLine(int32 c) {
  if (c == '\r' || (c == '\n' && m_prev_char != '\r')) m_line++;
  m_prev_char = c;
}

void ConfigFileParser_t::PushBackChar() {
  if (m_last_char >= 0) m_pushed_back = true;
}

char* ConfigFileParser_t::NewStringToken(const char* text, size_t length) {
  char* copy = new char[length + 1];
  memcpy(copy, text, length);
  copy[length] = 0;
  m_root->m_unclaimed_strings.AddItem(copy);
  m_state.token_texts.Add(copy, length);
  return copy;
}

char* ConfigFileParser_t::Claim(char* text) {
  if (text == nullptr) return nullptr;
  OwningList_t<char>& list = m_root->m_unclaimed_strings;
  for (int32 i = list.CountItems() - 1; i >= 0; i--) {
    if (list.ItemAt(i) == text) {
      list.RemoveItemAt(i);
      return text;
    }
  }
  return nullptr;  // not a live token of this parse
}

// ---- Hooks ------------------------------------------------------------------------------------

uint32 ConfigFileParser_t::ReleaseParameter(const char* name, uint32 minimum, uint32 maximum) {
  if (m_root->m_release_owner == nullptr) return 0;
  return m_root->m_release_owner->ReleaseParameterValue(name, minimum, maximum);
}

namespace {

// Bytes from the hexadecimal text of a byte parameter ("01 A0 FF").
bool HexTextBytes(const char* text, std::vector<uint8>& out, int32* bad_index) {
  out.clear();
  const size_t length = strlen(text);
  const size_t count = (length + 1) / 3;
  for (size_t i = 0; i < count; i++) {
    const char* p = text + 3 * i;
    uint8 byte = 0;
    if (!GetHexByte(p, &byte)) {
      if (bad_index) *bad_index = (int32)i;
      return false;
    }
    out.push_back(byte);
  }
  return true;
}

// The total size of the data element at p (0 when it cannot be read in n bytes).
uint32 ElementSize(const uint8* p, uint32 n) {
  if (n < 1) return 0;
  if (p[0] == 0) return 1;
  const uint32 index = p[0] & 7;
  switch (index) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 5;
    case 3: return 9;
    case 4: return 17;
    case 5: return n >= 2 ? (uint32)p[1] + 2 : 0;
    case 6: return n >= 3 ? (((uint32)p[1] << 8) | p[2]) + 3 : 0;
    default:
      return n >= 5 ? (((uint32)p[1] << 24) | ((uint32)p[2] << 16) | ((uint32)p[3] << 8) | p[4]) + 5 : 0;
  }
}

bool ValidElement(const uint8* p, uint32 length, int depth = 0) {
  if (depth > 64) return false;
  const uint32 size = ElementSize(p, length);
  if (size == 0 || size != length) return false;
  const uint32 type = p[0] >> 3;
  if (type == 6 || type == 7) {
    const uint32 index = p[0] & 7;
    if (index != 5 && index != 6) return false;
    uint32 pos = index == 5 ? 2 : 3;
    while (pos < length) {
      const uint32 member = ElementSize(p + pos, length - pos);
      if (member == 0 || member > length - pos || !ValidElement(p + pos, member, depth + 1)) return false;
      pos += member;
    }
  }
  return true;
}

bool ContainsUUID(const uint8* p, uint32 length, uint32 uuid, int depth = 0) {
  if (depth > 64 || length < 1) return false;
  const uint32 type = p[0] >> 3;
  const uint32 index = p[0] & 7;
  if (type == 3) {
    if (index == 1 && length >= 3) return (((uint32)p[1] << 8) | p[2]) == uuid;
    if (index == 2 && length >= 5)
      return (((uint32)p[1] << 24) | ((uint32)p[2] << 16) | ((uint32)p[3] << 8) | p[4]) == uuid;
    return false;
  }
  if ((type == 6 || type == 7) && (index == 5 || index == 6)) {
    uint32 header = index == 5 ? 2 : 3;
    if (length < header) return false;
    const uint32 content = index == 5 ? p[1] : (((uint32)p[1] << 8) | p[2]);
    const uint32 end = std::min<uint32>(length, header + content);
    uint32 pos = header;
    while (pos < end) {
      const uint32 member = ElementSize(p + pos, end - pos);
      if (member == 0 || member > end - pos) return false;
      if (ContainsUUID(p + pos, member, uuid, depth + 1)) return true;
      pos += member;
    }
  }
  return false;
}

}  // namespace

bool ConfigFileParser_t::SDPDBAttrDataOffset(uint32 uuid, uint16 attribute_id, uint32* offset) {
  ConfigDataEntry_t* db = m_root->m_sdp_database;
  if (db == nullptr) return false;
  const char* text = db->FindStringParameterValue("Database");
  if (text == nullptr) return false;
  std::vector<uint8> bytes;
  if (!HexTextBytes(text, bytes, nullptr) || bytes.size() < 2 || bytes[1] != 0x7D) return false;
  const uint32 n = (uint32)bytes.size();
  uint32 pos = 1;
  bool id_found = false;
  bool uuid_found = false;
  uint32 result = 0;
  while (pos < n) {
    if (bytes[pos] == 0x7D) {
      pos += 2;
      id_found = uuid_found = false;
      continue;
    }
    if (bytes[pos] != 0xD7 || pos + 4 > n) return false;
    const uint16 id = (uint16)((bytes[pos + 1] << 8) | bytes[pos + 2]);
    uint32 data_at = pos + 4;
    uint32 value_length = bytes[pos + 3];
    if (bytes[pos + 3] == 0xFF) {
      if (pos + 6 > n) return false;
      value_length = ((uint32)bytes[pos + 4] << 8) | bytes[pos + 5];
      data_at = pos + 6;
    }
    if (data_at + value_length > n) return false;
    if (id == attribute_id) {
      result = data_at;
      id_found = true;
    }
    if (ContainsUUID(bytes.data() + data_at, value_length, uuid)) uuid_found = true;
    if (id_found && uuid_found) {
      *offset = result;
      return true;
    }
    pos = data_at + value_length;
  }
  return false;
}

bool ConfigFileParser_t::ValidateSDPDatabase(const char* text, std::string* reason) {
  char buffer[160];
  if (text == nullptr) {
    *reason = "Missing \"Database\" parameter";
    return false;
  }
  std::vector<uint8> bytes;
  int32 bad = 0;
  if (!HexTextBytes(text, bytes, &bad)) {
    snprintf(buffer, sizeof buffer, "Invalid hex byte at index %d", bad);
    *reason = buffer;
    return false;
  }
  if (bytes.empty()) {
    *reason = "\"Database\" parameter is empty";
    return false;
  }
  const uint32 n = (uint32)bytes.size();
  const uint32 records = bytes[0];
  uint32 pos = 1;
  for (uint32 j = 0; j < records; j++) {
    if (n - pos < 2) {
      snprintf(buffer, sizeof buffer, "Record %d header truncated", (int)j);
      *reason = buffer;
      return false;
    }
    if (bytes[pos] != 0x7D) {
      snprintf(buffer, sizeof buffer, "Record %d header invalid, expected 0x7D byte", (int)j);
      *reason = buffer;
      return false;
    }
    const uint32 attributes = bytes[pos + 1];
    pos += 2;
    int32 previous_id = -1;
    for (uint32 k = 0; k < attributes; k++) {
      const uint32 left = n - pos;
      if (left < 4 || (bytes[pos + 3] == 0xFF && left < 6)) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d header truncated", (int)j, (int)k);
        *reason = buffer;
        return false;
      }
      if (bytes[pos] != 0xD7) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d header invalid, expected 0xD7 byte", (int)j,
                 (int)k);
        *reason = buffer;
        return false;
      }
      const int32 id = (bytes[pos + 1] << 8) | bytes[pos + 2];
      if (id < previous_id) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d ID out of sequence", (int)j, (int)k);
        *reason = buffer;
        return false;
      }
      previous_id = id;
      uint32 header = 4;
      uint32 length = bytes[pos + 3];
      if (length == 0xFF) {
        header = 6;
        length = ((uint32)bytes[pos + 4] << 8) | bytes[pos + 5];
      }
      if (length > n - pos - header) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d truncated", (int)j, (int)k);
        *reason = buffer;
        return false;
      }
      if (!ValidElement(bytes.data() + pos + header, length)) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d invalid value or length mismatch", (int)j,
                 (int)k);
        *reason = buffer;
        return false;
      }
      pos += header + length;
    }
  }
  if (pos < n) {
    *reason = "Extra bytes after the last record";
    return false;
  }
  return true;
}
