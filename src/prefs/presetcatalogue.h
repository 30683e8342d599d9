#pragma once
// The built-in catalogue of device presets: one entry per supported chip and
// memory, in a fixed load order; four of them are also the templates.
#include "prefs/devicepreset.h"

inline constexpr int32 cPresetCatalogueCount = 131;
// Positions (from 1) of the templates in the load order.
inline constexpr int32 cARMTemplateEntry = 9;
inline constexpr int32 k8051TemplateEntry = 121;
inline constexpr int32 cBlankTemplateEntry = 122;
inline constexpr int32 cOTATemplateEntry = 123;

// Empties the preset and fills it with entry `entry` (1 to 131) of the load
// order, with new random BD_ADDR bytes where the entry draws them.
void ApplyPresetCatalogueEntry(int32 entry, DevicePreset_t& preset);
