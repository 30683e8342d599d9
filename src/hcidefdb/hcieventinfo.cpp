/*
 * Answers which registration command covers an event by searching the DiagDef.txt database for the
 * event's name, and keeps that answer for later calls. Parameters and device entries are added
 * with plain, unlocked writes, so filling an event must be finished before other threads read it.
 */
#include "hcidefdb/hcieventinfo.h"

#include <cstring>

#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

HCIEventInfo_t::HCIEventInfo_t(char* name, uint16 code)
    : m_name(name),
      m_code(code),
      m_devs(nullptr),
      m_params(8),
      m_subject_to_registration(nullptr),
      m_subject_to_registration_known(false) {}

HCIEventInfo_t::~HCIEventInfo_t() {
  delete[] m_name;
  delete m_devs;
}

void HCIEventInfo_t::AddParam(HCIParamInfo_t* param) {
  ASSERT(param);
  if (param != nullptr) m_params.AddItem(param);
  // Puts the answer cached for ParamsHaveRules back to its initial state, because the new
  // parameter may change it.
  m_params_have_rules.store(0, std::memory_order_relaxed);
}

void HCIEventInfo_t::AddDevice(const char* name, bool supported, const char* comment) {
  AddDeviceEntry(m_devs, name, supported, comment);
}

bool HCIEventInfo_t::IsSupportedDevice(const char* device, const char** comment) const {
  return IsDeviceSupported(m_devs, device, comment);
}

const HCICommandInfo_t* HCIEventInfo_t::SubjectToRegistration() const {
  // The acquire pairs with the release store below: a thread that sees true also sees the pointer.
  // A separate flag is needed because null is itself a valid answer.
  if (m_subject_to_registration_known.load(std::memory_order_acquire))
    return m_subject_to_registration.load(std::memory_order_relaxed);

  const HCICommandInfo_t* found = nullptr;
  if (m_name != nullptr) {
    // A null result is remembered too, so the first call must come after g_diagdef_db has been
    // loaded.
    for (int32 index = 0; index < g_diagdef_db.CountCommands(); ++index) {
      const HCICommandInfo_t* check_command = g_diagdef_db.CommandAt(index);
      for (int32 event = 0; event < check_command->CountDiagRegisterEvents(); ++event) {
        const char* registered = check_command->DiagRegisterEventAt(event);
        if (registered == nullptr || strcmp(registered, m_name) != 0) continue;
        // Two commands that register one event are a slip in DiagDef.txt, not
        // a broken invariant of the program: the later command wins.
        if (found != nullptr && found != check_command)
          LogDebugMessage("Event \"%s\" is registered by both \"%s\" and \"%s\"\n", m_name, found->Name(),
                          check_command->Name());
        found = check_command;
      }
    }
  }
  m_subject_to_registration.store(found, std::memory_order_relaxed);
  m_subject_to_registration_known.store(true, std::memory_order_release);
  return found;
}
