#pragma once
// The simulated vendor controller (tools/simvc) for tests: one simulator
// process on a pseudo-terminal that the store maps to a com port of this
// test, with the rig's emulator behind it when the rig runs (each simulator
// is one emulator controller), else with its small built-in set of answers.
// It is started and stopped by the rig (by process id, with the rig at the
// latest), so the emulator outlives every simulator in front of it:
//
//   testenv::BtVirt rig;
//   std::string why;
//   if (!rig.Start(&why)) GTEST_SKIP() << why;
//   testenv::SimVC sim(rig);
//   if (!sim.Start(8, &why)) GTEST_SKIP() << why;   // "com8@115200"
//   ... sim.WaitForJournal("rx 115200 cmd 01 03 0c 00") ...
//
// Journal lines read "<seconds> <rx|tx|up|down|note> <rate> <kind> <text>";
// control lines ("event io_capability_request 00:11:22:33:44:55", "send 04 ..",
// "fault drop_byte", "rate") are described in tools/simvc/README.md.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "btvirt.h"

namespace testenv {

class SimVC {
 public:
  explicit SimVC(BtVirt& rig);
  ~SimVC();
  SimVC(const SimVC&) = delete;
  SimVC& operator=(const SimVC&) = delete;

  // Starts the simulator; with a port number, "COM<n>" is mapped to its
  // terminal. Extra arguments go to the simulator (--scenario FILE, ...).
  // Waits (bounded) until it takes a host; false with the reason otherwise.
  bool Start(uint32_t com_number, std::string* reason = nullptr, const std::vector<std::string>& extra_args = {});
  bool Running() const { return m_pid > 0; }
  void Stop();

  const std::string& PtyPath() const { return m_pty_path; }
  const std::string& JournalPath() const { return m_journal_path; }
  std::string Journal() const;
  // Whether a journal line holds the text (after its time stamp), waited for.
  bool WaitForJournal(const std::string& part, int limit_ms = 10000) const;
  // Sends one control line and returns the reply ("ok ...", "error ..."),
  // or "" when the simulator does not answer.
  std::string Control(const std::string& line);

  // The simulator's program, next to this source tree's tests.
  static std::string ScriptPath();

 private:
  BtVirt& m_rig;
  pid_t m_pid = -1;
  std::string m_pty_path;
  std::string m_journal_path;
  std::string m_control_path;
};

}  // namespace testenv
