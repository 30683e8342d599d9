#pragma once
// The program's preferences as the command parameters dialog uses them: its
// baud rates, hexadecimal parameters and used transports are the items of the
// one preferences blob. While an instance lives, it is the process's choice
// (SetCommandParametersPrefs): the program holds one beside its preferences.
#include "hcidefdb/ui/commandparametersservices.h"

class BTPrefs_t;

class BTPrefsCommandParameters_t : public CommandParametersPrefs_t {
 public:
  explicit BTPrefsCommandParameters_t(BTPrefs_t& prefs);
  ~BTPrefsCommandParameters_t() override;
  BTPrefsCommandParameters_t(const BTPrefsCommandParameters_t&) = delete;
  BTPrefsCommandParameters_t& operator=(const BTPrefsCommandParameters_t&) = delete;
  int32 CountBaudRates() override;
  uint32 GetBaudRate(int32 index) override;
  void AddBaudRate(uint32 rate) override;
  bool IsParameterShownInHex(const char* name) override;
  void SetParameterShownInHex(const char* name, bool hex) override;
  std::vector<std::string> UsedTransports() override;

 private:
  BTPrefs_t& m_prefs;
};
