// The program's preferences: loading and saving the blob, and every setting.
#include "prefs/btprefs.h"

#include <strings.h>

#include <cstring>

#include "btprotocol/transportidentifier.h"
#include "prefs/presetcatalogue.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

// Keeps settings in one tagged data container and moves that container to and from storage as a
// blob. Load or LoadFromBytes fills it and checks the version marker, the getters and setters work
// on it in memory, and Save writes it back. Many getters store their default on first read, so
// reading can change the container. Per-transport settings live in two parallel lists, names and
// values, matched by index. The used-transport list is the exception: it is held in a separate
// vector, which is rebuilt after loading and must be written back before the container is saved.
const uint8 cBootReportDescriptor[120] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08,
    0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
    0x26, 0xFF, 0x00, 0x05, 0x07, 0x19, 0x00, 0x29, 0xFF, 0x81, 0x00, 0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,
    0x85, 0x02, 0x09, 0x01, 0xA1, 0x00, 0x75, 0x02, 0x95, 0x03, 0x75, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x75, 0x08, 0x95, 0x02, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x81, 0x06, 0xC0, 0xC0};

namespace {

// These tags are the keys inside the stored blob, so changing one makes values saved under the old
// tag unreachable. Their numeric values come from multi-character literals, which the language
// leaves to the compiler, so builds that share a blob must agree on them.
constexpr uint32 cItemMarker = 'prfi';
constexpr uint32 cItemUsedTransports = 'utrn';
constexpr uint32 cItemNetFeatures = 'nfea';
constexpr uint32 cItemSerialFeatures = 'ufea';
constexpr uint32 cItemBaudRates = 'ubrt';
constexpr uint32 cItemLogWindowOpen = 'lgwo';
constexpr uint32 cItemLogWindowDetails = 'lgwd';
constexpr uint32 cItemLogToDebugOutput = 'lgpd';
constexpr uint32 cItemLogFileFolder = 'lfpa';
constexpr uint32 cItemLogFileName = 'lfnm';
constexpr uint32 cItemLogWindowRect = 'lgwr';
constexpr uint32 cItemLogFindText = 'dlwf';
constexpr uint32 cItemImportDescriptorRect = 'irdf';
constexpr uint32 cItemHCIControlSection = 'hcfs';
constexpr uint32 cItemHCIControlCommandIndex = 'hcfi';
constexpr uint32 cItemHexParameters = 'phex';
constexpr uint32 cItemHexNames = 'name';
constexpr uint32 cItemDataPattern = 'tpdp';
constexpr uint32 cItemReportDescriptors = 'repd';
constexpr uint32 cItemDescriptorData = 'rdat';
constexpr uint32 cItemDescriptorAddress = 'bdad';
constexpr uint32 cItemDescriptorName = 'rdnm';
constexpr uint32 cItemManualWriteData = 'dmwd';
constexpr uint32 cItemPresets = 'dcps';
constexpr uint32 cItemCatalogueAdded = 'dcpi';
constexpr uint32 cItemPresetFolder = 'dcpp';

// Each key names one kind of window. It is combined with a transport when a rectangle is recalled
// or stored, so one window kind can have a different place for each transport.
constexpr uint32 cKeyHCIControlWindow = WindowKey('h', 'c', 'w');
constexpr uint32 cKeyInquiryResultsWindow = WindowKey('i', 'r', 'w');
constexpr uint32 cKeyDiagnosticsWindow = WindowKey('d', 'g', 'w');
constexpr uint32 cKeyThroughputWindow = WindowKey('t', 'p', 'w');
constexpr uint32 cKeySCOWindow = WindowKey('s', 'c', 'w');
constexpr uint32 cKeyHIDWindow = WindowKey('h', 'i', 'd');
constexpr uint32 cKeyOTAWindow = WindowKey('o', 't', 'a');
constexpr uint32 cKeyDownloadWindow = WindowKey('d', 'n', 'l');

// The order matters: AddBaudRate leaves the first cNumPreferredBaudRates entries in place and
// relies on descending order after them. The run from 4000000 down to 230400 is sorted for that
// reason, while 115200 to 19200 stand ahead of larger rates.
constexpr uint32 kDefaultBaudRates[] = {115200, 57600, 38400, 19200, 4000000, 3000000,
                                        2000000, 1500000, 921600, 460800, 230400};

// Typed access to one element of a container item, by value type: the
// container's count, get and set of that type, and its type code.
template <typename T>
struct ItemTraits;

// Pastes NAME onto Count, Get, Set and eDCT_, so the per-transport templates can pick the
// container's calls from the C++ type alone. Type and NAME must agree, because the same cType is
// later used to count and remove items when lists are paired.
#define HARPWISE_ITEM_TRAITS(Type, NAME)                                                       \
  template <>                                                                                  \
  struct ItemTraits<Type> {                                                                    \
    static int32 Count(const DataContainer_t& c, uint32 n) { return c.Count##NAME(n); }        \
    static Type Get(const DataContainer_t& c, uint32 n, int32 i) { return c.Get##NAME(n, i); } \
    static void Set(DataContainer_t& c, uint32 n, Type v, int32 i) { c.Set##NAME(n, v, i); }   \
    static constexpr uint32 cType = DataContainer_t::eDCT_##NAME;                              \
  };
// A per-transport setting can use just the types listed here and std::string below; another type
// fails to compile, since the primary template has no definition.
HARPWISE_ITEM_TRAITS(bool, BOOL)
HARPWISE_ITEM_TRAITS(int8, INT8)
HARPWISE_ITEM_TRAITS(uint8, UINT8)
HARPWISE_ITEM_TRAITS(uint16, UINT16)
HARPWISE_ITEM_TRAITS(uint32, UINT32)
HARPWISE_ITEM_TRAITS(int32, INT32)
#undef HARPWISE_ITEM_TRAITS

template <>
struct ItemTraits<std::string> {
  static int32 Count(const DataContainer_t& c, uint32 n) { return c.CountSTRING(n); }
  // The container hands back a C string that may be null, and building a std::string from null is
  // undefined, so null becomes an empty string here.
  static std::string Get(const DataContainer_t& c, uint32 n, int32 i) {
    const char* text = c.GetSTRING(n, i);
    return text != nullptr ? text : "";
  }
  static void Set(DataContainer_t& c, uint32 n, const std::string& v, int32 i) { c.SetSTRING(n, v.c_str(), i); }
  // PairTransportList needs this code to count and trim a value list whose values are strings.
  static constexpr uint32 cType = DataContainer_t::eDCT_STRING;
};

// The text of a file item that every transport without its own file uses,
// stored empty on first use.
std::string DefaultFileText(DataContainer_t& prefs, uint32 item) {
  // Storing the empty text means that the item exists from now on, so a later per-transport read
  // of the same default item finds it and adds nothing.
  if (prefs.CountSTRING(item) == 0) prefs.SetSTRING(item, "", 0);
  return ItemTraits<std::string>::Get(prefs, item, 0);
}

}  // namespace

BTPrefs_t::BTPrefs_t() = default;
BTPrefs_t::~BTPrefs_t() = default;

// ---- Load and save ------------------------------------------------------------------

void BTPrefs_t::Load() {
  // Whatever was in memory goes: a refused blob leaves the defaults, not a mix.
  Clear(true);
  // The marker test below is skipped for an empty container, so a first start with nothing stored
  // is not reported as a discarded blob. A non-empty blob without a marker is treated like one
  // with the wrong marker.
  Preferences_t::Load(cPrefsRegistryKey);
  if (DataSize() != 0 && (CountUINT8(cItemMarker) == 0 || GetUINT8(cItemMarker, 0) != cPrefsVersionMarker)) {
    LogDebugMessage("Preferences: the stored blob was written by another version; it is discarded\n");
    Clear(true);
  }
  // Clearing the container does not touch this vector. It has to be emptied by hand before the
  // reload, both to drop the old entries and because LoadUsedTransports asserts that it is empty.
  m_used_transports.clear();
  m_used_transports_loaded = false;
  LoadUsedTransports();
}

// Returns true only when the bytes were adopted. On every other path the container ends up
// cleared, so the caller continues with defaults and loses the settings held before the call. A
// size of 0 also returns false, but logs nothing.
bool BTPrefs_t::LoadFromBytes(const void* data, int32 size) {
  Clear(true);
  bool taken = false;
  // The bytes are parsed and validated in a scratch container first, so a malformed blob never
  // reaches the live one.
  DataContainer_t loaded;
  if (data != nullptr && size > 0 && loaded.Set(data, size) && loaded.Validate()) {
    Set(data, size);
    taken = true;
  } else if (size != 0) {
    LogDebugMessage("Preferences: the blob is not a well-formed container; it is discarded\n");
  }
  // This test must follow the Set above, because the marker is read from the live container. A
  // well-formed blob with a wrong or absent marker is therefore adopted for a moment and then
  // cleared again.
  if (taken && (CountUINT8(cItemMarker) == 0 || GetUINT8(cItemMarker, 0) != cPrefsVersionMarker)) {
    LogDebugMessage("Preferences: the blob was written by another version; it is discarded\n");
    Clear(true);
    taken = false;
  }
  // The used transports are rebuilt whether or not the blob was taken; after a refusal the
  // container has no such item and the built-in four come back.
  m_used_transports.clear();
  m_used_transports_loaded = false;
  LoadUsedTransports();
  return taken;
}

bool BTPrefs_t::Save() {
  // The vector is copied into the container before the write; without this step, changes made by
  // AddUsedTransport would be missing from the blob.
  SaveUsedTransports();
  // The marker is absent after a clear, so it is set on each save. A blob written without it would
  // be thrown away by the next Load.
  SetUINT8(cItemMarker, cPrefsVersionMarker, 0);
  return Preferences_t::Save(cPrefsRegistryKey);
}

// Forwards to the hook when one is installed and otherwise does nothing, so presets can be changed
// before any menu exists.
void BTPrefs_t::RefreshDevicePresetMenus(void* window, const char* name) {
  if (m_refresh_menus) m_refresh_menus(window, name);
}

// An installed hook replaces the direct save completely: Save does not run here in that case, so
// the hook has to bring about the writing itself.
void BTPrefs_t::SavePreferences() {
  if (m_save_preferences)
    m_save_preferences();
  else
    Save();
}

// ---- Small helpers ----------------------------------------------------------------------

bool BTPrefs_t::GetBool(uint32 item, bool default_value) {
  // The default is written on the first read and is then an ordinary stored value. After the next
  // save, changing default_value in the code no longer affects that blob.
  if (CountBOOL(item) == 0) SetBOOL(item, default_value, 0);
  return GetBOOL(item, 0);
}

// Works like GetBool for a byte: the first read stores the default. The value comes back as
// stored, with no range check, so a caller with a narrower range must check it.
uint8 BTPrefs_t::GetU8(uint32 item, uint8 default_value) {
  if (CountUINT8(item) == 0) SetUINT8(item, default_value, 0);
  return GetUINT8(item, 0);
}

// Unlike GetBool and GetU8 this stores nothing when the item is absent; null tells the caller that
// no text was set.
const char* BTPrefs_t::GetOptionalText(uint32 item) {
  if (CountSTRING(item) == 0) return nullptr;
  return GetSTRING(item, 0);
}

// Null and empty text both mean "not set". The item is removed rather than stored empty, so
// GetOptionalText gives null afterwards.
void BTPrefs_t::SetOptionalText(uint32 item, const char* text) {
  if (text == nullptr || *text == 0) {
    // Clearing an item that was never set is not an error: only remove what is there.
    if (CountSTRING(item) > 0) RemoveItem(item, eDCT_STRING, -1);
    return;
  }
  SetSTRING(item, text, 0);
}

// Returns the index of the first exact, case-sensitive match, or -1. The index is valid for the
// name list only; callers that read must still compare it with the length of the value list. The
// keyed path functions use this search for their keys too.
int32 BTPrefs_t::FindTransport(uint32 list_item, const char* transport) {
  // Null and "" share one entry. The setters append a null transport as "", so a value set with
  // null is found again with null.
  if (transport == nullptr) transport = "";
  const int32 count = CountSTRING(list_item);
  for (int32 i = 0; i < count; ++i) {
    const char* entry = GetSTRING(list_item, i);
    if (entry != nullptr && strcmp(entry, transport) == 0) return i;
  }
  return -1;
}

// A stored blob may hold lists of different lengths; they are cut back to the
// pairs they have so that an appended pair lands at one index in both.
int32 BTPrefs_t::PairTransportList(uint32 list_item, uint32 value_item, uint32 value_type) {
  // With 3 names and 2 values, name 2 is removed and 2 is returned; with 2 names and 4 values,
  // values 3 and then 2 go. Removing from the end keeps the indexes of the remaining pairs
  // unchanged.
  int32 names = CountSTRING(list_item);
  int32 values = CountItems(value_item, value_type);
  if (names != values) {
    LogDebugMessage("Preferences: a transport list holds %d names but %d values; the unpaired ones are dropped\n",
                    names, values);
    for (; names > values; --names) RemoveItem(list_item, eDCT_STRING, names - 1);
    for (; values > names; --values) RemoveItem(value_item, value_type, values - 1);
  }
  return names;
}

// Looks for a value in three places: the transport's own entry, then the shared default item, then
// default_value, which is stored as the shared default before it is returned. No entry is made for
// the transport, so it keeps following the shared default until a setter is called for it.
template <typename T>
T BTPrefs_t::GetPerTransport3(uint32 list, uint32 value_item, uint32 default_item, const char* transport,
                              T default_value) {
  int32 index = FindTransport(list, transport);
  // Reading does not trim the lists, so a name may have no value behind it. The second test sends
  // such a name to the shared default instead of reading past the value list.
  if (index >= 0 && index < ItemTraits<T>::Count(*this, value_item)) return ItemTraits<T>::Get(*this, value_item, index);
  if (ItemTraits<T>::Count(*this, default_item) == 0) ItemTraits<T>::Set(*this, default_item, default_value, 0);
  return ItemTraits<T>::Get(*this, default_item, 0);
}

// Stores the value for the transport and, if default_item is not 0, as the shared default as well.
// Setting the fixed write size of usb0 to 512 puts 512 in 'twsS' beside usb0 in 'twsT' and also in
// 'twsD', so a transport without an entry now reads 512 instead of 1021.
template <typename T>
void BTPrefs_t::SetPerTransport3(uint32 list, uint32 value_item, uint32 default_item, const char* transport,
                                 T value) {
  if (default_item != 0) ItemTraits<T>::Set(*this, default_item, value, 0);
  // Pairing comes before the search because it may drop the very name being looked for. It also
  // guarantees equal lengths, so the two appends below land at the same index.
  PairTransportList(list, value_item, ItemTraits<T>::cType);
  int32 index = FindTransport(list, transport);
  if (index >= 0) {
    ItemTraits<T>::Set(*this, value_item, value, index);
  } else {
    // The name and the value are appended together. Adding only one of them would make the next
    // PairTransportList drop it as unpaired.
    AddSTRING(list, transport != nullptr ? transport : "", 0, -1);
    ItemTraits<T>::Set(*this, value_item, value, -1);
  }
}

// Returns false when the transport has no record or the record cannot be read, and leaves the
// choice of a fallback to the caller. There is no shared default for records.
bool BTPrefs_t::GetRecord(uint32 list, uint32 records, const char* transport, DataContainer_t& out) {
  int32 index = FindTransport(list, transport);
  if (index < 0 || index >= CountDTCN(records)) return false;
  return GetDTCN(records, out, index);
}

// Follows the same pair, find, then replace or append order as SetPerTransport3, but writes no
// shared default: a record set for one transport does not change what others get.
void BTPrefs_t::SetRecord(uint32 list, uint32 records, const char* transport, const DataContainer_t& record) {
  PairTransportList(list, records, eDCT_DTCN);
  int32 index = FindTransport(list, transport);
  if (index >= 0) {
    SetDTCN(records, record, index);
  } else {
    AddSTRING(list, transport != nullptr ? transport : "", 0, -1);
    InsertDTCN(records, record, -1);
  }
}

// ---- Used transports --------------------------------------------------------------------

void BTPrefs_t::LoadUsedTransports() {
  ASSERT_TEXT(m_used_transports.empty(), "m_used_transports.CountItems() == 0");
  // The flag is set even if nothing usable is stored, so the fallback list is built once and
  // UsedTransports does not try again.
  m_used_transports_loaded = true;
  m_used_transports.clear();
  // The list is one byte array of names, each ended by a zero byte: usb0, 0, com1@115200, 0 gives
  // two entries. Two zero bytes in a row give no empty entry. An item count other than one is
  // treated as no list.
  if (CountBYTEARRAY(cItemUsedTransports) == 1) {
    int32 size = 0;
    const uint8* bytes = GetBYTEARRAY(cItemUsedTransports, size, 0);
    std::string entry;
    for (int32 i = 0; bytes != nullptr && i < size; ++i) {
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
  // After a load the list is never empty, and AddUsedTransport always puts in at least one entry.
  // SaveUsedTransports asserts on exactly this.
  if (m_used_transports.empty()) m_used_transports = {"usb0", "com1@115200", "com2@115200", "sdio0"};
}

void BTPrefs_t::SaveUsedTransports() {
  // Going through UsedTransports loads the list if that has not happened yet. Using the member
  // directly could find it empty and leave the stored list out of date.
  const std::vector<std::string>& list = UsedTransports();
  std::string bytes;
  for (const std::string& entry : list) {
    bytes += entry;
    bytes += '\0';
  }
  ASSERT_TEXT(!bytes.empty(), "m_used_transports.CountItems()");
  // An empty list is not written, so the item already in the container stays as it is.
  if (bytes.empty()) return;
  SetBYTEARRAY(cItemUsedTransports, bytes.data(), (int32)bytes.size(), 0);
}

// Loads on first use. The reference is to the member itself, so its contents change with the next
// load or AddUsedTransport.
const std::vector<std::string>& BTPrefs_t::UsedTransports() {
  if (!m_used_transports_loaded) LoadUsedTransports();
  return m_used_transports;
}

// Moves or adds the transport to the front, keeping the rest in order, so the list runs from the
// most recently used. The features are then stored for the transport's kind; passing null or empty
// features removes the stored text.
void BTPrefs_t::AddUsedTransport(const char* transport, const char* features) {
  ASSERT(transport != nullptr);
  if (transport == nullptr) return;
  // Called for its side effect: the stored entries must be in the vector before it is rebuilt
  // below, or they would be lost.
  UsedTransports();
  std::vector<std::string> kept;
  kept.push_back(transport);
  std::string port_prefix;
  if (IsSerialIdentifier(transport)) {
    const char* rate = SerialRateText(transport);
    ASSERT_TEXT(rate != nullptr, "port_end");
    // The prefix is the part of the identifier before the rate. With com1@57600 and the rate text
    // starting at 57600, the prefix is com1@, so an older com1@115200 is dropped while
    // com10@115200 stays. One port therefore appears once, with its latest rate.
    if (rate != nullptr) port_prefix.assign(transport, (size_t)(rate - transport));
  }
  for (const std::string& entry : m_used_transports) {
    // An empty prefix means that the identifier is not serial or has no rate text; then only an
    // identical entry counts as the same transport.
    if (!port_prefix.empty()) {
      if (entry.compare(0, port_prefix.size(), port_prefix) == 0) continue;
    } else if (entry == transport) {
      continue;
    }
    kept.push_back(entry);
  }
  m_used_transports = std::move(kept);
  SetTransportFeatures(transport, features);
}

// The text is kept per kind, not per transport: net identifiers share one item and serial
// identifiers another. Other kinds have no stored features and give null.
const char* BTPrefs_t::GetTransportFeatures(const char* transport) {
  if (IsNetIdentifier(transport)) return GetOptionalText(cItemNetFeatures);
  if (IsSerialIdentifier(transport)) return GetOptionalText(cItemSerialFeatures);
  return nullptr;
}

// For a transport that is neither net nor serial nothing is stored, which matches the null that
// GetTransportFeatures returns for it.
void BTPrefs_t::SetTransportFeatures(const char* transport, const char* features) {
  if (IsNetIdentifier(transport))
    SetOptionalText(cItemNetFeatures, features);
  else if (IsSerialIdentifier(transport))
    SetOptionalText(cItemSerialFeatures, features);
}

// ---- Baud rates -------------------------------------------------------------------------

int32 BTPrefs_t::CountBaudRates() {
  // The default rates are put in when the item is missing. The other baud rate methods call this
  // first, so they work on a filled list.
  if (CountUINT32(cItemBaudRates) == 0) {
    for (uint32 rate : kDefaultBaudRates) AddUINT32(cItemBaudRates, rate, -1);
  }
  return CountUINT32(cItemBaudRates);
}

uint32 BTPrefs_t::GetBaudRate(int32 index) {
  int32 count = CountBaudRates();
  ASSERT(index >= 0 && index < count);
  // Outside builds where the assertion stops, a bad index gives 0, which callers can tell from the
  // default rates.
  if (index < 0 || index >= count) return 0;
  return GetUINT32(cItemBaudRates, index);
}

// A rate already in the list is left where it is, so there are no duplicates from this method and
// a preferred rate is not repeated further down.
void BTPrefs_t::AddBaudRate(uint32 rate) {
  int32 count = CountBaudRates();
  for (int32 i = 0; i < count; ++i)
    if (GetUINT32(cItemBaudRates, i) == rate) return;
  // The new rate goes before the first smaller one past the preferred entries: between 1500000 and
  // 921600, a new 1000000 takes the place of 921600, which moves back. A rate smaller than the
  // rest of that part is appended.
  for (int32 i = cNumPreferredBaudRates; i < count; ++i) {
    if (GetUINT32(cItemBaudRates, i) < rate) {
      AddUINT32(cItemBaudRates, rate, i);
      return;
    }
  }
  AddUINT32(cItemBaudRates, rate, -1);
}

// ---- Window rectangles -------------------------------------------------------------------

Rect_t BTPrefs_t::GetLogWindowRect() { return NextWindowRect(cItemLogWindowRect, Rect_t{10, 10, 345, 515}); }
void BTPrefs_t::SetLogWindowRect(const Rect_t& rect) { SetRECT(cItemLogWindowRect, rect); }

// Generates a getter and a setter from one key, so the two cannot drift apart. The four numbers
// are the rectangle used as the default, in the order left, top, right, bottom.
#define HARPWISE_TRANSPORT_RECT(Getter, Setter, key, l, t, r, b)                                     \
  Rect_t BTPrefs_t::Getter(const char* transport) { return RecallWindowRect(key, transport, Rect_t{l, t, r, b}); } \
  void BTPrefs_t::Setter(const char* transport, const Rect_t& rect) { StoreWindowRect(key, transport, rect); }

HARPWISE_TRANSPORT_RECT(GetHCIControlWindowRect, SetHCIControlWindowRect, cKeyHCIControlWindow, 355, 10, 763, 515)
HARPWISE_TRANSPORT_RECT(GetInquiryResultsWindowRect, SetInquiryResultsWindowRect, cKeyInquiryResultsWindow, 405, 60, 690, 360)
HARPWISE_TRANSPORT_RECT(GetDiagnosticsWindowRect, SetDiagnosticsWindowRect, cKeyDiagnosticsWindow, 315, 65, 588, 403)
HARPWISE_TRANSPORT_RECT(GetThroughputWindowRect, SetThroughputWindowRect, cKeyThroughputWindow, 4, 4, 849, 421)
HARPWISE_TRANSPORT_RECT(GetSCOWindowRect, SetSCOWindowRect, cKeySCOWindow, 4, 4, 751, 527)
HARPWISE_TRANSPORT_RECT(GetHIDProfileWindowRect, SetHIDProfileWindowRect, cKeyHIDWindow, 248, 90, 572, 476)
HARPWISE_TRANSPORT_RECT(GetOTAFWUProfileWindowRect, SetOTAFWUProfileWindowRect, cKeyOTAWindow, 220, 114, 768, 466)
HARPWISE_TRANSPORT_RECT(GetDownloadWindowRect, SetDownloadWindowRect, cKeyDownloadWindow, 4, 4, 790, 541)
#undef HARPWISE_TRANSPORT_RECT

Rect_t BTPrefs_t::GetImportReportDescriptorDialogRect() {
  // The default is returned without being stored, so the item stays absent until the setter is
  // called.
  if (CountRECT(cItemImportDescriptorRect) == 0) return Rect_t{0, 0, 400, 300};
  return GetRECT(cItemImportDescriptorRect, 0);
}
void BTPrefs_t::SetImportReportDescriptorDialogRect(const Rect_t& rect) { SetRECT(cItemImportDescriptorRect, rect); }

// ---- Log window and log file -------------------------------------------------------------

bool BTPrefs_t::GetLogWindowOpen() { return GetBool(cItemLogWindowOpen, false); }
void BTPrefs_t::SetLogWindowOpen(bool open) { SetBOOL(cItemLogWindowOpen, open, 0); }
bool BTPrefs_t::GetLogWindowDetails() { return GetBool(cItemLogWindowDetails, true); }
void BTPrefs_t::SetLogWindowDetails(bool details) { SetBOOL(cItemLogWindowDetails, details, 0); }
bool BTPrefs_t::GetLogToDebugOutput() { return GetBool(cItemLogToDebugOutput, false); }
void BTPrefs_t::SetLogToDebugOutput(bool on) { SetBOOL(cItemLogToDebugOutput, on, 0); }
const char* BTPrefs_t::GetLogFileFolder() { return GetOptionalText(cItemLogFileFolder); }
void BTPrefs_t::SetLogFileFolder(const char* folder) { SetOptionalText(cItemLogFileFolder, folder); }
const char* BTPrefs_t::GetLogFileName() { return GetOptionalText(cItemLogFileName); }
void BTPrefs_t::SetLogFileName(const char* name) { SetOptionalText(cItemLogFileName, name); }
const char* BTPrefs_t::GetLogFindText() { return GetOptionalText(cItemLogFindText); }
void BTPrefs_t::SetLogFindText(const char* text) { SetOptionalText(cItemLogFindText, text); }

// Remembers the folder of a chosen log file and, on request, a proposal for the next file name. A
// path without a slash has no folder to remember and changes nothing.
void BTPrefs_t::SetLogFilePath(const char* path, bool remember_name) {
  if (path == nullptr) return;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return;
  std::string folder(path, (size_t)(slash - path));
  // For a file directly under the root, such as /a.log, the part before the slash is empty.
  // Passing that on would remove the stored folder instead of remembering the root.
  if (folder.empty()) folder = "/";
  SetOptionalText(cItemLogFileFolder, folder.c_str());
  const std::string leaf = slash + 1;
  // A path that ends in a slash has no leaf, so only the folder is updated and the stored name
  // stays.
  if (!remember_name || leaf.empty()) return;
  // base, trailing number, extension: the next name of the series.
  size_t point = leaf.rfind('.');
  // The last point starts the extension, which keeps the point: trace.old.txt splits into
  // trace.old and .txt. Without a point the whole leaf is the base.
  std::string base = point == std::string::npos ? leaf : leaf.substr(0, point);
  std::string extension = point == std::string::npos ? "" : leaf.substr(point);
  size_t digits = base.size();
  while (digits > 0 && base[digits - 1] >= '0' && base[digits - 1] <= '9') --digits;
  uint64 number = 0;
  for (size_t i = digits; i < base.size(); ++i) {
    number = number * 10 + (uint64)(base[i] - '0');
    // Clamping at each step keeps the next multiplication far below the 64-bit limit, however many
    // digits there are. A longer number ends at 4294967295 and the proposed one is 4294967296.
    if (number > 0xFFFFFFFFull) number = 0xFFFFFFFFull;  // a long run of digits stays one number
  }
  base.resize(digits);
  // trace.txt has no number and trace1.txt has 1; both lead to trace2.txt. trace7.txt leads to
  // trace8.txt, and trace007.txt does too, since leading zeros are not kept.
  const uint64 next = number > 1 ? number + 1 : 2;
  const std::string name = base + std::to_string(next) + extension;
  SetOptionalText(cItemLogFileName, name.c_str());
}

// ---- HCI control window and hexadecimal parameters -----------------------------------------

uint8 BTPrefs_t::GetHCIControlSection() { return GetU8(cItemHCIControlSection, 2); }
void BTPrefs_t::SetHCIControlSection(uint8 section) { SetUINT8(cItemHCIControlSection, section, 0); }
// Stores 1 on first read, in the same way as GetBool and GetU8 do for their types.
int32 BTPrefs_t::GetHCIControlCommandIndex() {
  if (CountINT32(cItemHCIControlCommandIndex) == 0) SetINT32(cItemHCIControlCommandIndex, 1, 0);
  return GetINT32(cItemHCIControlCommandIndex, 0);
}
void BTPrefs_t::SetHCIControlCommandIndex(int32 index) { SetINT32(cItemHCIControlCommandIndex, index, 0); }

// A parameter is shown in hexadecimal exactly when its name is in the list inside a nested
// container. An absent or unreadable container means that no parameter is, and nothing is stored
// by asking.
bool BTPrefs_t::IsParameterShownInHex(const char* name) {
  if (name == nullptr || CountDTCN(cItemHexParameters) == 0) return false;
  DataContainer_t hex;
  if (!GetDTCN(cItemHexParameters, hex, 0)) return false;
  const int32 count = hex.CountSTRING(cItemHexNames);
  for (int32 i = 0; i < count; ++i) {
    const char* listed = hex.GetSTRING(cItemHexNames, i);
    if (listed != nullptr && strcmp(listed, name) == 0) return true;
  }
  return false;
}

void BTPrefs_t::SetParameterShownInHex(const char* name, bool shown) {
  if (name == nullptr) return;
  DataContainer_t hex;
  // If there is no stored container, hex stays empty and the search below finds nothing. Turning a
  // parameter off then needs no work, so no empty container is created for it.
  const bool present = CountDTCN(cItemHexParameters) != 0 && GetDTCN(cItemHexParameters, hex, 0);
  if (!present && !shown) return;
  int32 found = -1;
  const int32 count = hex.CountSTRING(cItemHexNames);
  for (int32 i = 0; i < count && found < 0; ++i) {
    const char* listed = hex.GetSTRING(cItemHexNames, i);
    if (listed != nullptr && strcmp(listed, name) == 0) found = i;
  }
  // Nothing is written if the list already says what is asked. This also keeps a name from being
  // added twice.
  if (shown == (found >= 0)) return;
  if (shown)
    hex.AddSTRING(cItemHexNames, name, 0, -1);
  else
    hex.RemoveSTRING(cItemHexNames, found);
  // The change was made in the local container, so it takes effect only when that container is put
  // back here.
  SetDTCN(cItemHexParameters, hex, 0);
}

// ---- Throughput test -------------------------------------------------------------------------

#define HARPWISE_PER_TRANSPORT(Type, Getter, Setter, list, value, def, default_value)                         \
  Type BTPrefs_t::Getter(const char* t) { return GetPerTransport3<Type>(list, value, def, t, default_value); } \
  void BTPrefs_t::Setter(const char* t, Type v) { SetPerTransport3<Type>(list, value, def, t, v); }
// A file per transport; a transport without its own reads the default file.
#define HARPWISE_PER_TRANSPORT_FILE(Getter, Setter, list, value, def)                                             \
  std::string BTPrefs_t::Getter(const char* t) { return GetPerTransport3<std::string>(list, value, def, t, ""); } \
  void BTPrefs_t::Setter(const char* t, const char* file) {                                                       \
    SetPerTransport3<std::string>(list, value, def, t, file != nullptr ? file : "");                              \
  }

uint8 BTPrefs_t::GetThroughputRefreshRate() { return GetU8('tprr', 2); }
void BTPrefs_t::SetThroughputRefreshRate(uint8 v) { SetUINT8('tprr', v, 0); }
// In these rows the first tag holds the transport names, the second the values and the third the
// shared default; the last argument is the default for a fresh container. A name list and its
// value list belong together, so a tag pair must not be reused for another setting.
HARPWISE_PER_TRANSPORT(int8, GetThroughputTxMode, SetThroughputTxMode, 'tmdT', 'tmdM', 'tmdD', 0)
HARPWISE_PER_TRANSPORT(bool, GetThroughputTxSendOnFirstReceive, SetThroughputTxSendOnFirstReceive, 'tsfT', 'tsfE', 'tsfD', false)
HARPWISE_PER_TRANSPORT(bool, GetThroughputTxFixedWriteSizeEnabled, SetThroughputTxFixedWriteSizeEnabled, 'tfwT', 'tfwE', 'tfwD', false)
HARPWISE_PER_TRANSPORT(uint16, GetThroughputTxFixedWriteSize, SetThroughputTxFixedWriteSize, 'twsT', 'twsS', 'twsD', 1021)
HARPWISE_PER_TRANSPORT(bool, GetThroughputTxIsochronous, SetThroughputTxIsochronous, 'tisT', 'tisE', 'tisD', false)
HARPWISE_PER_TRANSPORT(uint16, GetThroughputTxIsochronousInterval, SetThroughputTxIsochronousInterval, 'tirT', 'tirI', 'tirD', 10)
HARPWISE_PER_TRANSPORT(int8, GetThroughputTxDataSource, SetThroughputTxDataSource, 'tdmT', 'tdmM', 'tdmD', 0)
HARPWISE_PER_TRANSPORT(bool, GetThroughputTxPatternIsASCII, SetThroughputTxPatternIsASCII, 'tpaT', 'tpaE', 'tpaD', true)
HARPWISE_PER_TRANSPORT(int32, GetThroughputTxCount, SetThroughputTxCount, 'tdcT', 'tdcC', 'tdcD', 1)
HARPWISE_PER_TRANSPORT(bool, GetThroughputRxIsochronous, SetThroughputRxIsochronous, 'risT', 'risE', 'risD', false)
HARPWISE_PER_TRANSPORT(uint16, GetThroughputRxChunkSize, SetThroughputRxChunkSize, 'rbsT', 'rbsI', 'rbsD', 1021)
HARPWISE_PER_TRANSPORT(uint16, GetThroughputRxIsochronousInterval, SetThroughputRxIsochronousInterval, 'rirT', 'rirI', 'rirD', 10)
HARPWISE_PER_TRANSPORT(uint16, GetThroughputRxDelayTolerance, SetThroughputRxDelayTolerance, 'rdtT', 'rdtI', 'rdtD', 10)
HARPWISE_PER_TRANSPORT(int8, GetThroughputRxDataSource, SetThroughputRxDataSource, 'rdmT', 'rdmM', 'rdmD', 0)
HARPWISE_PER_TRANSPORT(bool, GetThroughputRxPatternIsASCII, SetThroughputRxPatternIsASCII, 'rpaT', 'rpaE', 'rpaD', true)
HARPWISE_PER_TRANSPORT(int32, GetThroughputRxCount, SetThroughputRxCount, 'rdcT', 'rdcC', 'rdcD', 1)

HARPWISE_PER_TRANSPORT_FILE(GetThroughputTxDataFile, SetThroughputTxDataFile, 'tdfT', 'tdfP', 'tdfD')
std::string BTPrefs_t::GetThroughputTxDefaultDataFile() { return DefaultFileText(*this, 'tdfD'); }
// Writes the same 'tdfD' item that the per-transport setter updates, so setting a file for one
// transport also replaces the default seen here.
void BTPrefs_t::SetThroughputTxDefaultDataFile(const char* file) { SetSTRING('tdfD', file != nullptr ? file : "", 0); }
HARPWISE_PER_TRANSPORT_FILE(GetThroughputRxDataFile, SetThroughputRxDataFile, 'rdfT', 'rdfP', 'rdfD')

const uint8* BTPrefs_t::GetThroughputDataPattern(int32& count) {
  // The count is set before any return, so a caller that ignores the null pointer still sees a
  // length of 0.
  count = 0;
  if (CountBYTEARRAY(cItemDataPattern) == 0) return nullptr;
  const uint8* bytes = GetBYTEARRAY(cItemDataPattern, count, 0);
  if (bytes == nullptr) count = 0;
  return bytes;
}
// Null or a count below 1 removes the pattern, after which the getter reports null and 0.
void BTPrefs_t::SetThroughputDataPattern(const uint8* bytes, int32 count) {
  if (bytes == nullptr || count <= 0) {
    RemoveItem(cItemDataPattern, eDCT_BYTEARRAY, -1);
    return;
  }
  SetBYTEARRAY(cItemDataPattern, bytes, count, 0);
}

// ---- SCO audio test ------------------------------------------------------------------------------

uint8 BTPrefs_t::GetSCORefreshRate() { return GetU8('scrr', 2); }
void BTPrefs_t::SetSCORefreshRate(uint8 v) { SetUINT8('scrr', v, 0); }
uint8 BTPrefs_t::GetSCOWriteSize() { return GetU8('suwS', 32); }
void BTPrefs_t::SetSCOWriteSize(uint8 v) { SetUINT8('suwS', v, 0); }
uint8 BTPrefs_t::GetSCOInitiationWriteCount() { return GetU8('suwC', 3); }
void BTPrefs_t::SetSCOInitiationWriteCount(uint8 v) { SetUINT8('suwC', v, 0); }
std::string BTPrefs_t::GetSCODefaultAudioFile() { return DefaultFileText(*this, 'safD'); }
void BTPrefs_t::SetSCODefaultAudioFile(const char* file) { SetSTRING('safD', file != nullptr ? file : "", 0); }
// 'safD' is shared: it is the default audio file, the fallback for the file to send and the
// fallback for the compare file further down. Setting either file for one transport therefore
// changes the fallback of both.
HARPWISE_PER_TRANSPORT_FILE(GetSCOTxSendFile, SetSCOTxSendFile, 'safT', 'safP', 'safD')
HARPWISE_PER_TRANSPORT(uint32, GetSCOTxCount, SetSCOTxCount, 'st#T', 'st#C', 'st#D', 1)
HARPWISE_PER_TRANSPORT(bool, GetSCOTxSendOnFirstReceive, SetSCOTxSendOnFirstReceive, 'ssfT', 'ssfE', 'ssfD', false)
HARPWISE_PER_TRANSPORT(bool, GetSCORxSave, SetSCORxSave, 'srsT', 'srsE', 'srsD', true)
const char* BTPrefs_t::GetSCORxSaveFile(const char* t) {
  // A save file has no shared default. Null means that this transport has none of its own, and
  // another transport's file is never offered in its place.
  int32 index = FindTransport('ssvT', t);
  if (index < 0 || index >= CountSTRING('ssvP')) return nullptr;
  return GetSTRING('ssvP', index);
}
void BTPrefs_t::SetSCORxSaveFile(const char* t, const char* file) {
  // The 0 in place of a default item keeps the name private to this transport. A null file is
  // stored as an empty string and the entry remains.
  SetPerTransport3<std::string>('ssvT', 'ssvP', 0, t, file != nullptr ? file : "");
}
HARPWISE_PER_TRANSPORT(bool, GetSCORxCompare, SetSCORxCompare, 'srcT', 'srcE', 'srcD', true)
HARPWISE_PER_TRANSPORT_FILE(GetSCORxCompareFile, SetSCORxCompareFile, 'scfT', 'scfP', 'safD')
HARPWISE_PER_TRANSPORT(uint32, GetSCORxCount, SetSCORxCount, 'sr#T', 'sr#C', 'sr#D', 1)
HARPWISE_PER_TRANSPORT(uint8, GetSCORxInputCoding, SetSCORxInputCoding, 'sicT', 'sicC', 'sicD', 0)
HARPWISE_PER_TRANSPORT(uint8, GetSCORxInputFormat, SetSCORxInputFormat, 'sifT', 'sifC', 'sifD', 1)

// ---- HID ------------------------------------------------------------------------------------------

const char* BTPrefs_t::GetHIDReportDescriptorName(const char* t) {
  // The shared name 'hrdD' is read as optional text, so the result is null, and nothing is stored,
  // until a name has been set for some transport.
  int32 index = FindTransport('hrdT', t);
  if (index >= 0 && index < CountSTRING('hrdP')) return GetSTRING('hrdP', index);
  return GetOptionalText('hrdD');
}

void BTPrefs_t::SetHIDReportDescriptorName(const char* t, const char* name) {
  ASSERT_TEXT(name != nullptr && *name != 0, "name != NULL && *name != 0");
  // An empty name is refused rather than used to clear the entry; it would otherwise also
  // overwrite the shared default.
  if (name == nullptr || *name == 0) return;
  SetPerTransport3<std::string>('hrdT', 'hrdP', 'hrdD', t, name);
}

// Fills an empty store from the container. If a stored container can be read, its contents are
// used as they are and the built-in descriptor is not added, even if it holds no descriptors.
void BTPrefs_t::LoadReportDescriptors(ReportDescriptorStore_t& list) {
  ASSERT_TEXT(list.CountDescriptors() == 0, "list.CountDescriptors() == 0");
  DataContainer_t stored;
  if (CountDTCN(cItemReportDescriptors) != 0 && GetDTCN(cItemReportDescriptors, stored, 0)) {
    const int32 count = stored.CountBYTEARRAY(cItemDescriptorData);
    for (int32 i = 0; i < count; ++i) {
      int32 size = 0;
      const uint8* bytes = stored.GetBYTEARRAY(cItemDescriptorData, size, i);
      if (bytes != nullptr) list.AddStoredDescriptor(bytes, size);
    }
    const int32 addresses = stored.CountBYTEARRAY(cItemDescriptorAddress);
    const int32 names = stored.CountSTRING(cItemDescriptorName);
    // Stored bytes: a mismatch is logged and only the pairs are used.
    if (addresses != names)
      LogDebugMessage("Preferences: %d report descriptor addresses but %d names; the unpaired ones are dropped\n",
                      (int)addresses, (int)names);
    // Address i belongs to name i, so the loop stops at the shorter list. An address that is not 6
    // bytes long, or a missing name, skips that pair without shifting the others.
    for (int32 i = 0; i < addresses && i < names; ++i) {
      int32 size = 0;
      const uint8* address = stored.GetBYTEARRAY(cItemDescriptorAddress, size, i);
      const char* name = stored.GetSTRING(cItemDescriptorName, i);
      if (address != nullptr && size == 6 && name != nullptr) list.SetDefaultDescriptor(address, name);
    }
    return;
  }
  // Reached only when nothing readable is stored, so a fresh set of preferences starts with one
  // descriptor to choose.
  list.AddBuiltInDescriptor(cBootReportDescriptorName, cBootReportDescriptor, (int32)sizeof cBootReportDescriptor,
                            true);
}

void BTPrefs_t::SaveReportDescriptors(ReportDescriptorStore_t& list) {
  const int32 count = list.CountDescriptors();
  ASSERT_TEXT(count > 0, "list.CountDescriptors() > 0");
  // A new container is filled and then replaces the stored one, so descriptors and defaults
  // deleted from the store do not survive in the blob.
  DataContainer_t stored;
  for (int32 i = 0; i < count; ++i) {
    std::string bytes = list.DescriptorBytes(i);
    stored.AddBYTEARRAY(cItemDescriptorData, bytes.data(), (int32)bytes.size(), -1);
  }
  const int32 defaults = list.CountDefaultDescriptors();
  for (int32 i = 0; i < defaults; ++i) {
    uint8 address[6] = {};
    std::string name;
    list.DefaultDescriptorAt(i, address, name);
    // The address and its name are added in the same pass; LoadReportDescriptors matches them by
    // index alone.
    stored.AddBYTEARRAY(cItemDescriptorAddress, address, 6, -1);
    stored.AddSTRING(cItemDescriptorName, name.c_str(), 0, -1);
  }
  SetDTCN(cItemReportDescriptors, stored, 0);
}

// ---- L2CAP -----------------------------------------------------------------------------------------

HARPWISE_PER_TRANSPORT(int8, GetL2CAPConnectMode, SetL2CAPConnectMode, 'l2mT', 'l2mM', 'l2mD', 1)
HARPWISE_PER_TRANSPORT(bool, GetL2CAPAllowRoleSwitch, SetL2CAPAllowRoleSwitch, 'lasT', 'lasS', 'lasD', false)
HARPWISE_PER_TRANSPORT(bool, GetL2CAPAcceptIncoming, SetL2CAPAcceptIncoming, 'laiT', 'laiA', 'laiD', true)
HARPWISE_PER_TRANSPORT(bool, GetL2CAPSwitchToMaster, SetL2CAPSwitchToMaster, 'lsiT', 'lsiS', 'lsiD', true)

// ---- Download-window paths and manual download ---------------------------------------------------------

const char* BTPrefs_t::GetKeyedPath(uint32 keys, uint32 paths, uint32 last, const char* key) {
  // An own path wins over the last one used with any key. If last is 0 there is no such fallback
  // and an unknown key gives null.
  int32 index = FindTransport(keys, key);
  if (index >= 0 && index < CountSTRING(paths)) return GetSTRING(paths, index);
  return last != 0 ? GetOptionalText(last) : nullptr;
}

// The path is stored for the key and, if last is not 0, as the most recent path, which unknown
// keys then get. A null path is stored as an empty string in both places.
void BTPrefs_t::SetKeyedPath(uint32 keys, uint32 paths, uint32 last, const char* key, const char* path) {
  SetPerTransport3<std::string>(keys, paths, last, key, path != nullptr ? path : "");
}

// Minidriver paths pass 0 for the last path, so a path chosen for one key is not suggested for
// another. The firmware, config and burn image paths below do have that fallback.
const char* BTPrefs_t::GetLastMinidriverPath(const char* key) { return GetKeyedPath('dmfK', 'dmfP', 0, key); }
void BTPrefs_t::SetLastMinidriverPath(const char* key, const char* path) { SetKeyedPath('dmfK', 'dmfP', 0, key, path); }
const char* BTPrefs_t::GetLastFirmwarePath(const char* key) { return GetKeyedPath('dffK', 'dffP', 'dffD', key); }
void BTPrefs_t::SetLastFirmwarePath(const char* key, const char* path) { SetKeyedPath('dffK', 'dffP', 'dffD', key, path); }
const char* BTPrefs_t::GetLastConfigPath(const char* key) { return GetKeyedPath('dcfK', 'dcfP', 'dcfD', key); }
void BTPrefs_t::SetLastConfigPath(const char* key, const char* path) { SetKeyedPath('dcfK', 'dcfP', 'dcfD', key, path); }
const char* BTPrefs_t::GetLastBurnImagePath(const char* key) { return GetKeyedPath('dbiK', 'dbiP', 'dbiD', key); }
void BTPrefs_t::SetLastBurnImagePath(const char* key, const char* path) { SetKeyedPath('dbiK', 'dbiP', 'dbiD', key, path); }

HARPWISE_PER_TRANSPORT(uint8, GetManualDownloadOperation, SetManualDownloadOperation, 'dmoT', 'dmdO', 'dmoD', 0)
HARPWISE_PER_TRANSPORT(uint8, GetManualDownloadType, SetManualDownloadType, 'dmbT', 'dmdB', 'dmbD', 0)
HARPWISE_PER_TRANSPORT(uint16, GetManualDownloadAddress, SetManualDownloadAddress, 'dmaT', 'dmdA', 'dmaD', 0)
HARPWISE_PER_TRANSPORT(uint8, GetManualDownloadLength, SetManualDownloadLength, 'dmlT', 'dmdL', 'dmlD', 1)
#undef HARPWISE_PER_TRANSPORT
#undef HARPWISE_PER_TRANSPORT_FILE

uint8 BTPrefs_t::GetManualDownloadMedia(const char* t) {
  // Values from 11 up are read as 0, whether they come from the blob or from the setter, which
  // stores what it is given. The stored byte itself is not corrected.
  uint8 media = GetPerTransport3<uint8>('dmmT', 'dmmM', 'dmmD', t, 0);
  return media >= 11 ? 0 : media;
}
void BTPrefs_t::SetManualDownloadMedia(const char* t, uint8 v) { SetPerTransport3<uint8>('dmmT', 'dmmM', 'dmmD', t, v); }

// Gives null and a count of 0 when nothing usable is stored. The size is checked again on reading
// because the bytes may come from a loaded blob and not from the setter, which keeps to 1 to 255.
const uint8* BTPrefs_t::GetManualDownloadWriteData(int32& count) {
  count = 0;
  if (CountBYTEARRAY(cItemManualWriteData) == 0) return nullptr;
  int32 size = 0;
  const uint8* bytes = GetBYTEARRAY(cItemManualWriteData, size, 0);
  if (bytes == nullptr || size < 1 || size > 255) {
    LogDebugMessage("Preferences: the stored manual write data holds %d bytes; it is not used\n", (int)size);
    return nullptr;
  }
  // The count is handed out only after the range check, so a refused item cannot leave its size
  // with the caller.
  count = size;
  return bytes;
}

// Data outside 1 to 255 bytes is refused and the previous data stays; unlike the throughput
// pattern, it cannot be cleared through this call.
void BTPrefs_t::SetManualDownloadWriteData(const uint8* bytes, int32 count) {
  ASSERT_TEXT(bytes != nullptr && count >= 1 && count <= 255, "data != NULL && count >= 1 && count <= 255");
  if (bytes == nullptr || count < 1 || count > 255) return;
  SetBYTEARRAY(cItemManualWriteData, bytes, count, 0);
}

// ---- Device presets ----------------------------------------------------------------------------------

void BTPrefs_t::LoadPresetCatalogue() {
  if (CountBOOL(cItemCatalogueAdded) != 0 && GetBOOL(cItemCatalogueAdded, 0)) return;
  // The flag must be set before the loop: AddDeviceConfigPreset calls this method first, and
  // without the flag the two would call each other without end.
  SetBOOL(cItemCatalogueAdded, true, 0);
  DevicePreset_t preset;
  // Catalogue entries are numbered from 1, so the last one is cPresetCatalogueCount itself. Each
  // is appended, which keeps the catalogue order.
  for (int32 entry = 1; entry <= cPresetCatalogueCount; ++entry) {
    ApplyPresetCatalogueEntry(entry, preset);
    AddDeviceConfigPreset(preset, -1);
  }
}

// Compares names without regard to case and returns the container index, or -1. It does not load
// the catalogue itself, so public methods do that before calling it. Presets that cannot be read
// or have no name are passed over but still count in the index.
int32 BTPrefs_t::FindPreset(const char* name) {
  if (name == nullptr) return -1;
  const int32 count = CountDTCN(cItemPresets);
  DevicePreset_t preset;
  for (int32 i = 0; i < count; ++i) {
    if (!preset.Load(*this, cItemPresets, i)) continue;
    const char* stored = preset.Name();
    if (stored != nullptr && strcasecmp(stored, name) == 0) return i;
  }
  return -1;
}

// The catalogue is added first, so even the first count on fresh preferences includes it.
int32 BTPrefs_t::CountDeviceConfigPresets() {
  LoadPresetCatalogue();
  return CountDTCN(cItemPresets);
}

// True means that the preset could be read, not that it has a name; an unnamed one gives true with
// an empty string. After false the string is empty too.
bool BTPrefs_t::GetDeviceConfigPresetName(int32 index, std::string& out) {
  LoadPresetCatalogue();
  out.clear();
  DevicePreset_t preset;
  if (!preset.Load(*this, cItemPresets, index)) return false;
  if (preset.Name() != nullptr) out = preset.Name();
  return true;
}

bool BTPrefs_t::GetDeviceConfigPreset(const char* name, DevicePreset_t& out) {
  LoadPresetCatalogue();
  int32 index = FindPreset(name);
  if (index >= 0 && out.Load(*this, cItemPresets, index)) {
    // The crystal error is zeroed in the caller's copy only; the stored preset keeps its value.
    out.SetCrystalErrorPPM(0);
    return true;
  }
  // Resetting on failure keeps the caller from going on with whatever the object held before or
  // with a partly loaded preset.
  out.Reset();
  return false;
}

// A preset whose name matches, ignoring case, is replaced, so names stay unique among presets
// added here. A preset with a null name matches none and is always added.
void BTPrefs_t::AddDeviceConfigPreset(const DevicePreset_t& preset, int32 index) {
  LoadPresetCatalogue();
  int32 found = FindPreset(preset.Name());
  if (found >= 0) {
    RemoveDTCN(cItemPresets, found);
    RefreshDevicePresetMenus(nullptr, nullptr);
  }
  // The index is checked after the removal and refers to the shortened list. With A, B, C, adding
  // b at 2 removes B and puts b after C; an index of 3 is now beyond the end and becomes -1, which
  // appends.
  if (index < 0 || index > CountDTCN(cItemPresets)) index = -1;
  preset.Save(*this, cItemPresets, index, false);
  RefreshDevicePresetMenus(nullptr, nullptr);
}

// The name is expected to exist: an unknown one raises an assertion and changes nothing, so a
// caller that is unsure asks DeviceConfigPresetExists first.
void BTPrefs_t::RemoveDeviceConfigPreset(const char* name) {
  LoadPresetCatalogue();
  int32 found = FindPreset(name);
  if (found < 0) {
    ASSERT_FAILED("Preset not found in BTPrefs_t::RemoveDeviceConfigPreset");
    return;
  }
  RemoveDTCN(cItemPresets, found);
  RefreshDevicePresetMenus(nullptr, nullptr);
}

bool BTPrefs_t::DeviceConfigPresetExists(const char* name) {
  LoadPresetCatalogue();
  return FindPreset(name) >= 0;
}

const char* BTPrefs_t::GetPresetFolder() { return GetOptionalText(cItemPresetFolder); }
void BTPrefs_t::SetPresetFolder(const char* folder) { SetOptionalText(cItemPresetFolder, folder); }

// Without a readable record for the transport, the result is the OTA template. It is not stored,
// so the transport keeps getting the template until a preset is set for it.
void BTPrefs_t::GetOTAFWUPreset(const char* transport, DevicePreset_t& out) {
  if (!GetRecord('dOpT', 'dOpP', transport, out)) out.ApplyOTATemplate();
}
void BTPrefs_t::SetOTAFWUPreset(const char* transport, const DevicePreset_t& preset) {
  SetRecord('dOpT', 'dOpP', transport, preset);
}
// Uses its own lists, apart from those of the OTA preset, and falls back to the ARM template. One
// transport can thus have a different preset in each place.
void BTPrefs_t::GetDownloadWindowPreset(const char* transport, DevicePreset_t& out) {
  if (!GetRecord('dDpT', 'dDpP', transport, out)) out.ApplyARMTemplate();
}
void BTPrefs_t::SetDownloadWindowPreset(const char* transport, const DevicePreset_t& preset) {
  SetRecord('dDpT', 'dDpP', transport, preset);
}

// ---- HCI download parameters ----------------------------------------------------------------------------

void BTPrefs_t::GetHCIDownloadParams(const char* transport, HCIDownloadParams_t& out) {
  // The defaults replace whatever the caller passed in when no record can be read, so out is
  // filled on both paths.
  if (!GetRecord('dHDT', 'dHDP', transport, out)) out.SetDefaults();
}
void BTPrefs_t::SetHCIDownloadParams(const char* transport, const HCIDownloadParams_t& params) {
  SetRecord('dHDT', 'dHDP', transport, params);
}
