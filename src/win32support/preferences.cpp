// The preference blob in the registry and the window-placement memory (see
// preferences.h).
#include "win32support/preferences.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

void* gPRIVATE_prefs_interior_window_handle = nullptr;

namespace {

const uint32 cMainWindowRect = 'MRCT';
const uint32 cMainWindowMaximized = 'MFMX';

// The cascade restarts when a new window would come closer than this to the
// interior's bottom or right edge, and starts again this far inside its top-left.
const int32 cCascadeMargin = 50;
const int32 cCascadeRestartInset = 10;
// Each new window opens this far right and down from the last one.
const Point_t cCascadeStep = {25, 25};

InteriorClientRectGetter_t g_interior_rect_getter = nullptr;

uint32 NamesItem(uint32 key_name) { return key_name | 'K'; }
uint32 FramesItem(uint32 key_name) { return key_name | 'F'; }
uint32 DefaultItem(uint32 key_name) { return key_name | 'D'; }

bool IsNotFound(status_t status) { return status == ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND); }
bool IsInvalidData(status_t status) { return status == ConvertCertainErrorToStatus(ERROR_INVALID_DATA); }

// The frame interior's client rectangle, or false (after the assertion) when
// there is no usable one.
bool GetFrameInterior(Rect_t& parent_frame) {
  ASSERT_TEXT(gPRIVATE_prefs_interior_window_handle != nullptr, "gPRIVATE_prefs_interior_window_handle");
  if (gPRIVATE_prefs_interior_window_handle == nullptr) return false;
  bool got = g_interior_rect_getter != nullptr &&
             g_interior_rect_getter(gPRIVATE_prefs_interior_window_handle, &parent_frame);
  ASSERT_TEXT(got, "GetClientRect( gPRIVATE_prefs_interior_window_handle, &parent_frame )");
  if (!got) return false;
  // The rectangle is inclusive: right > left means at least 2 pixels.
  ASSERT_TEXT(parent_frame.right > parent_frame.left, "parent_frame.right-1 > parent_frame.left");
  ASSERT_TEXT(parent_frame.bottom > parent_frame.top, "parent_frame.bottom-1 > parent_frame.top");
  return parent_frame.right > parent_frame.left && parent_frame.bottom > parent_frame.top;
}

}  // namespace

void SetPrefsInteriorRectGetter(InteriorClientRectGetter_t getter) { g_interior_rect_getter = getter; }

Preferences_t::Preferences_t() {}
Preferences_t::~Preferences_t() {}

bool Preferences_t::Load(const char* registry_key_name) {
  ASSERT(registry_key_name != nullptr);
  if (registry_key_name == nullptr) return false;

  status_t status = RegCreateKey(eREG_user, registry_key_name);
  if (!success(status)) {
    ASSERT_FAILED("registry.Create( HKEY_CURRENT_USER, registry_key_name ) == ERROR_SUCCESS");
    return false;
  }

  // Everything below comes from a file the user can edit: a missing or
  // mistyped value is not our fault, so it is logged and refused, not asserted.
  uint32 prefs_size = 0;
  status = RegGetDWORD(eREG_user, registry_key_name, "PrefsSize", prefs_size);
  if (IsNotFound(status)) return false;  // first start: the owner uses its defaults
  if (!success(status)) {
    if (IsInvalidData(status)) {
      LogDebugMessage("Preferences: \"PrefsSize\" of %s is not a number; stored preferences ignored\n",
                      registry_key_name);
    } else {
      ASSERT_FAILED("registry.QueryDWORDValue( \"PrefsSize\", prefs_size ) == ERROR_SUCCESS");
    }
    return false;
  }
  if (prefs_size == 0) return false;

  // The size of what is stored decides how much is read, never "PrefsSize".
  std::vector<uint8_t> bytes;
  status = RegGetBinary(eREG_user, registry_key_name, "Prefs", bytes);
  if (!success(status)) {
    if (IsNotFound(status) || IsInvalidData(status)) {
      LogDebugMessage("Preferences: \"Prefs\" of %s is %s; stored preferences ignored\n", registry_key_name,
                      IsNotFound(status) ? "absent" : "not binary");
    } else {
      ASSERT_FAILED("registry.QueryBinaryValue( \"Prefs\", buffer, prefs_size ) == ERROR_SUCCESS");
    }
    return false;
  }
  if (bytes.size() != prefs_size || bytes.size() > (size_t)INT32_MAX) {
    LogDebugMessage("Preferences: \"Prefs\" of %s holds %zu bytes but \"PrefsSize\" is %u; stored preferences ignored\n",
                    registry_key_name, bytes.size(), prefs_size);
    return false;
  }
  DataContainer_t loaded;
  if (!loaded.Set(bytes.data(), (int32)bytes.size()) || !loaded.Validate()) {
    LogDebugMessage("Preferences: \"Prefs\" of %s is not a well-formed container; stored preferences ignored\n",
                    registry_key_name);
    LogHexDump("Refused preferences", bytes.data(), bytes.size() > 256 ? 256 : (int)bytes.size());
    return false;
  }
  return Set(bytes.data(), (int32)bytes.size());
}

bool Preferences_t::Save(const char* registry_key_name) {
  ASSERT(registry_key_name != nullptr);
  if (registry_key_name == nullptr) return false;

  status_t status = RegCreateKey(eREG_user, registry_key_name);
  if (!success(status)) {
    ASSERT_FAILED("registry.Create( HKEY_CURRENT_USER, registry_key_name ) == ERROR_SUCCESS");
    return false;
  }
  status = RegSetDWORD(eREG_user, registry_key_name, "PrefsSize", (uint32)DataSize());
  if (!success(status)) {
    ASSERT_FAILED("registry.SetDWORDValue( \"PrefsSize\", DataSize() ) == ERROR_SUCCESS");
    return false;
  }
  status = RegSetBinary(eREG_user, registry_key_name, "Prefs", Data(), (size_t)DataSize());
  if (!success(status)) {
    ASSERT_FAILED("registry.SetBinaryValue( \"Prefs\", Data(), DataSize() ) == ERROR_SUCCESS");
    return false;
  }
  return true;
}

Rect_t Preferences_t::MainWindowRect(const Rect_t& default_rect) {
  if (CountRECT(cMainWindowRect) == 0) SetRECT(cMainWindowRect, default_rect, 0);
  return GetRECT(cMainWindowRect, 0);
}

void Preferences_t::SetMainWindowRect(const Rect_t& rect) { SetRECT(cMainWindowRect, rect, 0); }

bool Preferences_t::MainWindowMaximized() {
  if (CountBOOL(cMainWindowMaximized) == 0) SetBOOL(cMainWindowMaximized, false, 0);
  return GetBOOL(cMainWindowMaximized, 0);
}

void Preferences_t::SetMainWindowMaximized(bool maximized) { SetBOOL(cMainWindowMaximized, maximized, 0); }

void Preferences_t::SetRECT(uint32 item_name, const Rect_t& rect) { SetRECT(item_name, rect, 0); }

int32 Preferences_t::FindWindowName(uint32 key_name, const char* window_name) const {
  const uint32 names = NamesItem(key_name);
  const int32 count = CountSTRING(names);
  for (int32 i = 0; i < count; i++) {
    const char* name = GetSTRING(names, i);
    if (name != nullptr && strcmp(name, window_name) == 0) return i;
  }
  return -1;
}

Rect_t Preferences_t::CascadeStep(uint32 item_name, const Rect_t& default_rect) {
  if (CountRECT(item_name) == 0) SetRECT(item_name, default_rect, 0);
  Rect_t r = GetRECT(item_name, 0);

  Rect_t interior;
  if (GetFrameInterior(interior)) {
    // Compared in 64 bits: a remembered rectangle may hold any 32-bit value.
    if ((int64)r.top >= (int64)interior.bottom - cCascadeMargin)
      r.MoveTo(Point_t{r.left, WrappingAdd32(interior.top, cCascadeRestartInset)});
    if ((int64)r.left >= (int64)interior.right - cCascadeMargin)
      r.MoveTo(Point_t{WrappingAdd32(interior.left, cCascadeRestartInset),
                       WrappingAdd32(interior.top, cCascadeRestartInset)});
  }
  SetRECT(item_name, r + cCascadeStep, 0);
  return r;
}

Rect_t Preferences_t::RecallWindowRect(uint32 key_name, const char* window_name, const Rect_t& default_rect) {
  ASSERT_TEXT((key_name & 0xFF) == 0, "(key_name & 0xFF) == 0");
  if (window_name == nullptr) window_name = "";  // stored names are never null: a null one is stored as ""
  int32 index = FindWindowName(key_name, window_name);
  // A stored blob may hold fewer rectangles than names; such a name counts as unknown.
  if (index >= 0 && index < CountRECT(FramesItem(key_name))) return GetRECT(FramesItem(key_name), index);
  return CascadeStep(DefaultItem(key_name), default_rect);
}

void Preferences_t::StoreWindowRect(uint32 key_name, const char* window_name, const Rect_t& rect) {
  ASSERT_TEXT((key_name & 0xFF) == 0, "(key_name & 0xFF) == 0");
  if (window_name == nullptr) window_name = "";
  const uint32 names = NamesItem(key_name);
  const uint32 frames = FramesItem(key_name);

  // Names and rectangles pair up by index. A stored blob whose lists have
  // different lengths is cut back to the pairs it has, so a new pair appended
  // below lands at the same index in both.
  int32 name_count = CountSTRING(names);
  int32 frame_count = CountRECT(frames);
  if (name_count != frame_count) {
    LogDebugMessage("Preferences: window key 0x%08X remembers %d names but %d rectangles; the unpaired ones are dropped\n",
                    key_name, name_count, frame_count);
    for (; name_count > frame_count; name_count--) RemoveSTRING(names, name_count - 1);
    for (; frame_count > name_count; frame_count--) RemoveItem(frames, eDCT_RECT, frame_count - 1);
  }

  SetRECT(DefaultItem(key_name), rect + cCascadeStep, 0);
  int32 index = FindWindowName(key_name, window_name);
  if (index >= 0) {
    SetRECT(frames, rect, index);
  } else {
    AddSTRING(names, window_name, 0, -1);
    AddRECT(frames, rect, -1);
  }
}

Rect_t Preferences_t::NextWindowRect(uint32 item_name, const Rect_t& default_rect) {
  return CascadeStep(item_name, default_rect);
}
