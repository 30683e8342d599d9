// The command parameters dialog's view of the preferences.
#include "prefs/ui/commandparametersprefs.h"

#include "prefs/btprefs.h"

// Passes the dialog's baud rate, hexadecimal and transport calls straight to one BTPrefs_t, which
// it holds by reference and which must therefore outlive it; construction installs the object for
// the whole process.
BTPrefsCommandParameters_t::BTPrefsCommandParameters_t(BTPrefs_t& prefs) : m_prefs(prefs) {
  SetCommandParametersPrefs(this);
}

BTPrefsCommandParameters_t::~BTPrefsCommandParameters_t() {
  // Withdraws only its own registration, so that an instance installed later stays in force.
  if (&GetCommandParametersPrefs() == this) SetCommandParametersPrefs(nullptr);
}

int32 BTPrefsCommandParameters_t::CountBaudRates() { return m_prefs.CountBaudRates(); }
uint32 BTPrefsCommandParameters_t::GetBaudRate(int32 index) { return m_prefs.GetBaudRate(index); }
void BTPrefsCommandParameters_t::AddBaudRate(uint32 rate) { m_prefs.AddBaudRate(rate); }
bool BTPrefsCommandParameters_t::IsParameterShownInHex(const char* name) { return m_prefs.IsParameterShownInHex(name); }
void BTPrefsCommandParameters_t::SetParameterShownInHex(const char* name, bool hex) {
  m_prefs.SetParameterShownInHex(name, hex);
}
std::vector<std::string> BTPrefsCommandParameters_t::UsedTransports() { return m_prefs.UsedTransports(); }
