#pragma once
// The tests parse with the program's own HID database, loaded once per test
// process from the program folder as at start-up.
#include <gtest/gtest.h>

#include "hcidefdb/hcidefdb.h"
#include "testenv.h"

inline const HCIDefDB_t* HIDDefinitions() {
  static const bool loaded = [] {
    testenv::WriteFile(testenv::Dir() + "/program/HIDDef.txt", testenv::ReadFile(HARPWISE_DEFS_DIR "/HIDDef.txt"));
    EXPECT_EQ(g_hiddef_db.Load(), eSTAT_ok);
    return true;
  }();
  (void)loaded;
  return &g_hiddef_db;
}
