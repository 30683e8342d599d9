#pragma once
// One command of a definition file (in the diagnostics, HID and configuration
// databases: one message or entry).
#include "hcidefdb/hcidevicelist.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/list.h"

class HCICommandInfo_t {
 public:
  // Adopts the name (new[]) and copies the section name.
  HCICommandInfo_t(char* name, uint16 opcode, const char* section_name);
  ~HCICommandInfo_t();
  HCICommandInfo_t(const HCICommandInfo_t&) = delete;
  HCICommandInfo_t& operator=(const HCICommandInfo_t&) = delete;

  const char* Name() const { return m_name; }
  // The OCF plus the OGF shifted left by 10 for HCI commands.
  uint16 Opcode() const { return m_opcode; }
  const char* SectionName() const { return m_section_name; }

  int32 CountParams() const { return m_params.CountItems(); }
  const HCIParamInfo_t* ParamAt(int32 index) const { return m_params.ItemAt(index); }
  // Linear, exact comparison; null when absent.
  const HCIParamInfo_t* FindParam(const char* name) const;
  const List_t<HCIParamInfo_t>& Params() const { return m_params; }
  void AddParam(HCIParamInfo_t* param);
  // A parameter has a rule that reads other parameters (ParamListHasRules).
  bool ParamsHaveRules() const { return ParamListHasRules(m_params, m_params_have_rules); }

  // The return parameters of the Command Complete event.
  int32 CountCCParams() const { return m_cc_params.CountItems(); }
  const HCIParamInfo_t* CCParamAt(int32 index) const { return m_cc_params.ItemAt(index); }
  const List_t<HCIParamInfo_t>& CCParams() const { return m_cc_params; }
  void AddCCParam(HCIParamInfo_t* param);
  bool CCParamsHaveRules() const { return ParamListHasRules(m_cc_params, m_cc_params_have_rules); }

  // Adopts the text; joins it to earlier documentation with one blank.
  void AddDoc(char* text);
  const char* Doc() const { return m_doc; }

  void AddDevice(const char* name, bool supported, const char* comment);
  bool IsSupportedDevice(const char* device, const char** comment = nullptr) const;

  // The diagnostics events that this diagnostics command registers; the
  // command adopts the list.
  void SetDiagRegisterEvents(OwningList_t<char>* names);
  void SetDiagRegisterPolledEvents(OwningList_t<char>* names);
  int32 CountDiagRegisterEvents() const { return m_diag_register_events ? m_diag_register_events->CountItems() : 0; }
  const char* DiagRegisterEventAt(int32 index) const;
  bool DiagRegisterEventsPolled() const { return m_polled; }
  bool DiagRunningCounts() const { return m_running_counts; }
  void SetDiagRunningCounts() { m_running_counts = true; }

  // Order of the database's sorted list: by opcode.
  int32 Diff(uint16 opcode) const { return (int32)m_opcode - (int32)opcode; }

 private:
  char* m_name;
  uint16 m_opcode;
  char* m_section_name;
  HCIDeviceList_t* m_devs;
  char* m_doc;
  OwningList_t<HCIParamInfo_t> m_params;
  OwningList_t<HCIParamInfo_t> m_cc_params;
  mutable std::atomic<uint8> m_params_have_rules{0};
  mutable std::atomic<uint8> m_cc_params_have_rules{0};
  OwningList_t<char>* m_diag_register_events;
  bool m_polled;
  bool m_running_counts;
};
