// The program's preferences: the settings of the shell and the HCI windows.
#include "btapp/btprefs.h"

#include <cstring>

#include "win32support/assertsupport.h"

namespace {

// Maps typed accessors onto items of the preferences blob, each addressed by a four-character
// code. Load reads the blob, clears it when the marker differs, and parses the used transports
// into a vector; Save goes the other way and turns the vector and the marker into items before the
// blob is written. Between the two, the transport list lives in memory, while scalars and texts go
// straight into their items. Getters of scalars store their default on the first read, so reading
// can change the blob.
constexpr uint32 kItemMarker = 'prfi';
constexpr uint32 kItemUsedTransports = 'utrn';
constexpr uint32 kItemNetFeatures = 'nfea';
constexpr uint32 kItemSerialFeatures = 'ufea';
constexpr uint32 kItemBaudRates = 'ubrt';
constexpr uint32 kItemLogWindowOpen = 'lgwo';
constexpr uint32 kItemLogWindowDetails = 'lgwd';
constexpr uint32 kItemLogToDebugOutput = 'lgpd';
constexpr uint32 kItemLogFileFolder = 'lfpa';
constexpr uint32 kItemLogFileName = 'lfnm';
constexpr uint32 kItemLogWindowRect = 'lgwr';
constexpr uint32 kItemLogFindText = 'dlwf';
constexpr uint32 kItemHCIControlSection = 'hcfs';
constexpr uint32 kItemHCIControlCommandIndex = 'hcfi';
constexpr uint32 kKeyHCIControlWindow = WindowKey('h', 'c', 'w');
constexpr uint32 kKeyInquiryResultsWindow = WindowKey('i', 'r', 'w');

// The order matters: the first kNumPreferredBaudRates entries stay on top, and the rest run
// downwards, which is what AddBaudRate relies on to find its insertion point.
constexpr uint32 kDefaultBaudRates[] = {115200, 57600, 38400, 19200, 4000000, 3000000,
                                        2000000, 1500000, 921600, 460800, 230400};

// The comparison is case-sensitive, so "COM1" does not count as a "com" identifier.
bool BeginsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

BTPrefs_t::BTPrefs_t() = default;
BTPrefs_t::~BTPrefs_t() = default;

void BTPrefs_t::Load() {
  Preferences_t::Load(kPrefsRegistryKey);
  // The count is tested first, so element 0 is read only when the item exists.
  if (CountUINT8(kItemMarker) == 0 || GetUINT8(kItemMarker, 0) != kPrefsVersionMarker) Clear(true);
  m_used_transports.clear();
  m_used_transports_loaded = false;
  // This runs after the clear, so a dropped blob yields the built-in transport list.
  LoadUsedTransports();
}

bool BTPrefs_t::Save() {
  // Both items must be set before the blob is written, since the vector and the marker reach the
  // store only through them.
  SaveUsedTransports();
  SetUINT8(kItemMarker, kPrefsVersionMarker, 0);
  return Preferences_t::Save(kPrefsRegistryKey);
}

// ---- Used transports ------------------------------------------------------------

void BTPrefs_t::LoadUsedTransports() {
  // The flag is set whatever the item holds, so UsedTransports parses once and then serves the
  // vector.
  m_used_transports_loaded = true;
  m_used_transports.clear();
  if (CountBYTEARRAY(kItemUsedTransports) == 1) {
    int32 size = 0;
    const uint8* bytes = GetBYTEARRAY(kItemUsedTransports, size, 0);
    std::string entry;
    for (int32 i = 0; bytes != nullptr && i < size; ++i) {
      // Each NUL closes one identifier: the bytes of "usb0", NUL, "sdio0", NUL give two entries.
      // Empty runs between NULs are skipped.
      if (bytes[i] == 0) {
        if (!entry.empty()) m_used_transports.push_back(entry);
        entry.clear();
      } else {
        entry += (char)bytes[i];
      }
    }
    // A stored list without its last terminator still gives its last entry.
    if (!entry.empty()) m_used_transports.push_back(entry);
  }
  // An absent item, or one that holds only NULs, ends here, so the list has at least one entry
  // after a load.
  if (m_used_transports.empty()) m_used_transports = {"usb0", "com1@115200", "com2@115200", "sdio0"};
}

void BTPrefs_t::SaveUsedTransports() {
  // Going through the accessor loads the stored list when nothing has read it yet, so an empty
  // vector does not replace it.
  const std::vector<std::string>& list = UsedTransports();
  std::string bytes;
  for (const std::string& entry : list) {
    bytes += entry;
    bytes += '\0';
  }
  ASSERT_TEXT(!bytes.empty(), "m_used_transports.CountItems()");
  // The size is passed along because the bytes contain NULs: "usb0" and "sdio0" take 5 + 6 = 11
  // bytes.
  SetBYTEARRAY(kItemUsedTransports, bytes.data(), (int32)bytes.size(), 0);
}

const std::vector<std::string>& BTPrefs_t::UsedTransports() {
  if (!m_used_transports_loaded) LoadUsedTransports();
  return m_used_transports;
}

// Builds a new list with the identifier in front and the others behind it in their old order. For
// serial ports the rate is ignored when looking for duplicates: adding "com1@9600" to {"usb0",
// "com1@115200"} gives {"com1@9600", "usb0"}.
void BTPrefs_t::AddUsedTransport(const char* transport, const char* features) {
  ASSERT(transport != nullptr);
  if (transport == nullptr) return;
  // Called for its effect: the stored list must be in memory before it is merged.
  UsedTransports();
  std::string id = transport;
  std::vector<std::string> kept;
  kept.push_back(id);
  std::string port_prefix;
  if (BeginsWith(transport, "com")) {
    const char* at = strchr(transport, '@');
    ASSERT_TEXT(at != nullptr, "port_end");
    // The "@" is part of the prefix, so "com1@" does not match "com10@115200".
    if (at != nullptr) port_prefix.assign(transport, (size_t)(at - transport + 1));
  }
  for (const std::string& entry : m_used_transports) {
    if (!port_prefix.empty()) {
      if (entry.compare(0, port_prefix.size(), port_prefix) == 0) continue;
    } else if (entry == id) {
      continue;
    }
    kept.push_back(entry);
  }
  m_used_transports = std::move(kept);
  SetTransportFeatures(transport, features);
}

// Features are remembered per kind, not per transport: "com1@115200" and "com2@115200" share one
// text, and "usb0" has none.
const char* BTPrefs_t::GetTransportFeatures(const char* transport) {
  if (transport == nullptr) return nullptr;
  if (BeginsWith(transport, "net")) return GetOptionalText(kItemNetFeatures);
  if (BeginsWith(transport, "com")) return GetOptionalText(kItemSerialFeatures);
  return nullptr;
}

// Null or empty features remove the remembered text. Identifiers of other kinds are ignored.
void BTPrefs_t::SetTransportFeatures(const char* transport, const char* features) {
  if (transport == nullptr) return;
  uint32 item = 0;
  if (BeginsWith(transport, "net"))
    item = kItemNetFeatures;
  else if (BeginsWith(transport, "com"))
    item = kItemSerialFeatures;
  else
    return;
  SetOptionalText(item, features);
}

// ---- Baud rates -----------------------------------------------------------------

int32 BTPrefs_t::CountBaudRates() {
  if (CountUINT32(kItemBaudRates) == 0) {
    // The defaults are stored on first use, so rates added later join them. The index -1 appends,
    // which keeps the order of the table.
    for (uint32 rate : kDefaultBaudRates) AddUINT32(kItemBaudRates, rate, -1);
  }
  return CountUINT32(kItemBaudRates);
}

uint32 BTPrefs_t::GetBaudRate(int32 index) {
  int32 count = CountBaudRates();
  ASSERT(index >= 0 && index < count);
  // An index out of range answers 0 after the assertion.
  if (index < 0 || index >= count) return 0;
  return GetUINT32(kItemBaudRates, index);
}

// Duplicates are looked for in the whole list, but the insertion point only behind the preferred
// entries. With the defaults, 1000000 goes to index 8, before 921600, and 9600 is appended because
// no entry is smaller.
void BTPrefs_t::AddBaudRate(uint32 rate) {
  int32 count = CountBaudRates();
  for (int32 i = 0; i < count; ++i)
    if (GetUINT32(kItemBaudRates, i) == rate) return;
  for (int32 i = kNumPreferredBaudRates; i < count; ++i) {
    if (GetUINT32(kItemBaudRates, i) < rate) {
      AddUINT32(kItemBaudRates, rate, i);
      return;
    }
  }
  AddUINT32(kItemBaudRates, rate, -1);
}

// ---- Log windows ----------------------------------------------------------------

bool BTPrefs_t::GetBool(uint32 item, bool default_value) {
  // Once stored, the value no longer follows default_value, so changing a default in the code
  // affects only blobs without the item.
  if (CountBOOL(item) == 0) SetBOOL(item, default_value, 0);
  return GetBOOL(item, 0);
}

const char* BTPrefs_t::GetOptionalText(uint32 item) {
  if (CountSTRING(item) == 0) return nullptr;
  return GetSTRING(item, 0);
}

void BTPrefs_t::SetOptionalText(uint32 item, const char* text) {
  // Empty text is kept as an absent item, so GetOptionalText answers null for it.
  if (text == nullptr || *text == 0) {
    while (CountSTRING(item) != 0) RemoveSTRING(item, 0);
    return;
  }
  SetSTRING(item, text, 0);
}

bool BTPrefs_t::GetLogWindowOpen() { return GetBool(kItemLogWindowOpen, false); }
void BTPrefs_t::SetLogWindowOpen(bool open) { SetBOOL(kItemLogWindowOpen, open, 0); }
bool BTPrefs_t::GetLogWindowDetails() { return GetBool(kItemLogWindowDetails, true); }
void BTPrefs_t::SetLogWindowDetails(bool details) { SetBOOL(kItemLogWindowDetails, details, 0); }
bool BTPrefs_t::GetLogToDebugOutput() { return GetBool(kItemLogToDebugOutput, false); }
void BTPrefs_t::SetLogToDebugOutput(bool on) { SetBOOL(kItemLogToDebugOutput, on, 0); }
const char* BTPrefs_t::GetLogFileFolder() { return GetOptionalText(kItemLogFileFolder); }
const char* BTPrefs_t::GetLogFileName() { return GetOptionalText(kItemLogFileName); }

// Each log window takes the stored rectangle and leaves the next one 25
// pixels down and right, so a file log window does not cover the live one.
Rect_t BTPrefs_t::GetLogWindowRect() { return NextWindowRect(kItemLogWindowRect, Rect_t{10, 10, 345, 515}); }
void BTPrefs_t::SetLogWindowRect(const Rect_t& rect) { SetRECT(kItemLogWindowRect, rect); }
const char* BTPrefs_t::GetLogFindText() { return GetOptionalText(kItemLogFindText); }
void BTPrefs_t::SetLogFindText(const char* text) { SetOptionalText(kItemLogFindText, text); }

// Splits at the last slash: "/tmp/logs/a.log" gives the folder "/tmp/logs" and the name "a.log". A
// path without a slash changes nothing.
void BTPrefs_t::SetLogFilePath(const char* path, bool store_name) {
  if (path == nullptr) return;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return;
  std::string folder(path, (size_t)(slash - path));
  // For "/a.log" nothing stands before the slash, and SetOptionalText would take the empty folder
  // as a removal.
  if (folder.empty()) folder = "/";
  SetOptionalText(kItemLogFileFolder, folder.c_str());
  if (store_name) SetOptionalText(kItemLogFileName, slash + 1);
}

// ---- HCI control and inquiry results windows ---------------------------------------

Rect_t BTPrefs_t::GetHCIControlWindowRect(const char* transport) {
  return RecallWindowRect(kKeyHCIControlWindow, transport, Rect_t{355, 10, 763, 515});
}
void BTPrefs_t::SetHCIControlWindowRect(const char* transport, const Rect_t& rect) {
  StoreWindowRect(kKeyHCIControlWindow, transport, rect);
}
uint8 BTPrefs_t::GetHCIControlSection() {
  if (CountUINT8(kItemHCIControlSection) == 0) SetUINT8(kItemHCIControlSection, 2, 0);
  return GetUINT8(kItemHCIControlSection, 0);
}
void BTPrefs_t::SetHCIControlSection(uint8 section) { SetUINT8(kItemHCIControlSection, section, 0); }
int32 BTPrefs_t::GetHCIControlCommandIndex() {
  if (CountINT32(kItemHCIControlCommandIndex) == 0) SetINT32(kItemHCIControlCommandIndex, 1, 0);
  return GetINT32(kItemHCIControlCommandIndex, 0);
}
void BTPrefs_t::SetHCIControlCommandIndex(int32 index) { SetINT32(kItemHCIControlCommandIndex, index, 0); }
Rect_t BTPrefs_t::GetInquiryResultsWindowRect(const char* transport) {
  return RecallWindowRect(kKeyInquiryResultsWindow, transport, Rect_t{405, 60, 690, 360});
}
void BTPrefs_t::SetInquiryResultsWindowRect(const char* transport, const Rect_t& rect) {
  StoreWindowRect(kKeyInquiryResultsWindow, transport, rect);
}
