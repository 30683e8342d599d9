#pragma once
// One event of a definition file (in the LMP and HID databases: one message or
// transaction).
#include <atomic>

#include "hcidefdb/hcidevicelist.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/list.h"

class HCICommandInfo_t;

class HCIEventInfo_t {
 public:
  // Adopts the name (new[]).
  HCIEventInfo_t(char* name, uint16 code);
  ~HCIEventInfo_t();
  HCIEventInfo_t(const HCIEventInfo_t&) = delete;
  HCIEventInfo_t& operator=(const HCIEventInfo_t&) = delete;

  const char* Name() const { return m_name; }
  uint16 Code() const { return m_code; }

  int32 CountParams() const { return m_params.CountItems(); }
  const HCIParamInfo_t* ParamAt(int32 index) const { return m_params.ItemAt(index); }
  const List_t<HCIParamInfo_t>& Params() const { return m_params; }
  void AddParam(HCIParamInfo_t* param);
  // A parameter has a rule that reads other parameters (ParamListHasRules).
  bool ParamsHaveRules() const { return ParamListHasRules(m_params, m_params_have_rules); }

  void AddDevice(const char* name, bool supported, const char* comment);
  bool IsSupportedDevice(const char* device, const char** comment = nullptr) const;

  // The command of the DiagDef.txt database that registers this event (by
  // name), or null; looked up once and remembered.
  const HCICommandInfo_t* SubjectToRegistration() const;

  // Order of the database's sorted list: by event code.
  int32 Diff(uint16 code) const { return (int32)m_code - (int32)code; }

 private:
  char* m_name;
  uint16 m_code;
  HCIDeviceList_t* m_devs;
  OwningList_t<HCIParamInfo_t> m_params;
  mutable std::atomic<uint8> m_params_have_rules{0};
  // Loaded databases are read from any thread without a lock, so the cached
  // answer is published atomically (two first calls compute the same answer).
  mutable std::atomic<const HCICommandInfo_t*> m_subject_to_registration;
  mutable std::atomic<bool> m_subject_to_registration_known;
};
