#pragma once
// The shipped definition files (defs/, HARPWISE_DEFS_DIR of the test folder)
// for tests that need the real definitions. Header-only: the loader uses the
// definition database, which the shared test library does not link.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "testenv.h"

#ifndef HARPWISE_DEFS_DIR
#error "the test folder defines HARPWISE_DEFS_DIR (the shipped definition files)"
#endif

namespace testenv {

// The text of a shipped definition file.
inline std::string ShippedDefinitionText(const std::string& name = "HCIDef.txt") {
  return ReadFile(std::string(HARPWISE_DEFS_DIR) + "/" + name);
}

// Copies the shipped HCIDef.txt into the program folder and loads the
// process-wide HCI database from there, once per process (boxes the load
// shows are answered by a scripted presenter). True when it holds commands.
inline bool LoadShippedHCIDefinitions() {
  if (g_hcidef_db.CountCommands() > 0) return true;
  std::filesystem::create_directories(Dir() + "/program");
  WriteFile(Dir() + "/program/HCIDef.txt", ShippedDefinitionText());
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  const status_t status = g_hcidef_db.Load();
  SetBoxPresenter(nullptr);
  EXPECT_EQ(0, status);
  return success(status) && g_hcidef_db.CountCommands() > 0;
}

}  // namespace testenv
