/*
 * Keeps one command definition, which is filled piece by piece through the Add and Set methods and
 * then read through const lookups. Parameters and registered event lists are adopted, while the
 * section name is duplicated. Both event setters fill the same slot, so a command has either
 * polled or unpolled events.
 */
#include "hcidefdb/hcicommandinfo.h"

#include <cstring>

#include "win32support/assertsupport.h"

HCICommandInfo_t::HCICommandInfo_t(char* name, uint16 opcode, const char* section_name)
    : m_name(name),
      m_opcode(opcode),
      m_section_name(DuplicateString(section_name ? section_name : "")),
      m_devs(nullptr),
      m_doc(nullptr),
      m_params(8),
      m_cc_params(8),
      m_diag_register_events(nullptr),
      m_polled(false),
      m_running_counts(false) {}

// The two parameter lists are members and are destroyed after this body. Only the raw pointers
// need a delete here, and those never set are null, which delete accepts.
HCICommandInfo_t::~HCICommandInfo_t() {
  delete[] m_name;
  delete[] m_section_name;
  delete m_devs;
  delete[] m_doc;
  delete m_diag_register_events;
}

const HCIParamInfo_t* HCICommandInfo_t::FindParam(const char* name) const {
  if (name == nullptr) return nullptr;
  for (int32 index = 0; index < m_params.CountItems(); ++index) {
    const HCIParamInfo_t* param = m_params.ItemAt(index);
    if (param->Name() != nullptr && strcmp(param->Name(), name) == 0) return param;
  }
  return nullptr;
}

void HCICommandInfo_t::AddParam(HCIParamInfo_t* param) {
  ASSERT(param);
  if (param != nullptr) m_params.AddItem(param);
  // The new parameter may bring a rule, so the state that ParamsHaveRules works with goes back to
  // its initial 0.
  m_params_have_rules.store(0, std::memory_order_relaxed);
}

void HCICommandInfo_t::AddCCParam(HCIParamInfo_t* param) {
  ASSERT(param);
  if (param != nullptr) m_cc_params.AddItem(param);
  m_cc_params_have_rules.store(0, std::memory_order_relaxed);
}

void HCICommandInfo_t::AddDoc(char* text) { m_doc = JoinDocumentation(m_doc, text); }

void HCICommandInfo_t::AddDevice(const char* name, bool supported, const char* comment) {
  AddDeviceEntry(m_devs, name, supported, comment);
}

bool HCICommandInfo_t::IsSupportedDevice(const char* device, const char** comment) const {
  return IsDeviceSupported(m_devs, device, comment);
}

void HCICommandInfo_t::SetDiagRegisterEvents(OwningList_t<char>* names) {
  ASSERT(!m_diag_register_events);
  // The first list wins. A later one is freed here because the caller has already given it up, and
  // m_polled keeps the value that belongs to the stored list.
  if (m_diag_register_events != nullptr) {
    delete names;
    return;
  }
  m_diag_register_events = names;
  m_polled = false;
}

void HCICommandInfo_t::SetDiagRegisterPolledEvents(OwningList_t<char>* names) {
  ASSERT(!m_diag_register_events);
  if (m_diag_register_events != nullptr) {
    delete names;
    return;
  }
  m_diag_register_events = names;
  m_polled = true;
}

const char* HCICommandInfo_t::DiagRegisterEventAt(int32 index) const {
  ASSERT(m_diag_register_events);
  if (m_diag_register_events == nullptr) return nullptr;
  return m_diag_register_events->ItemAt(index);
}
