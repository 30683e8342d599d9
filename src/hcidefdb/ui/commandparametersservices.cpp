// The in-memory preferences of the command parameters dialog and the
// process-wide choice of preferences.
#include "hcidefdb/ui/commandparametersservices.h"

#include <algorithm>
#include <cstring>

#include "win32support/assertsupport.h"

namespace {

// The four rates most users want stay first; the faster ones follow in
// descending order.
const uint32 cDefaultBaudRates[] = {115200, 57600, 38400, 19200, 4000000, 3000000,
                                    2000000, 1500000, 921600, 460800, 230400};
// AddBaudRate starts its search at this index, so a new rate never lands among the leading
// entries; keep it in step with the table above.
constexpr size_t cPreferredBaudRateCount = 4;

// The static local is built on the first call, so no order of initialisation between source files
// matters.
DefaultCommandParametersPrefs_t& BuiltInPrefs() {
  static DefaultCommandParametersPrefs_t prefs;
  return prefs;
}

CommandParametersPrefs_t* g_prefs = nullptr;

}  // namespace

int32 DefaultCommandParametersPrefs_t::CountBaudRates() {
  // The list is filled on first use, so code that touches m_baud_rates must call this method
  // first, as GetBaudRate and AddBaudRate do.
  if (!m_baud_rates_made) {
    m_baud_rates.assign(std::begin(cDefaultBaudRates), std::end(cDefaultBaudRates));
    m_baud_rates_made = true;
  }
  return (int32)m_baud_rates.size();
}

uint32 DefaultCommandParametersPrefs_t::GetBaudRate(int32 index) {
  int32 count = CountBaudRates();
  ASSERT(index >= 0 && index < count);
  // If execution gets past the assertion, a bad index yields 0 instead of a read outside the
  // vector.
  if (index < 0 || index >= count) return 0;
  return m_baud_rates[(size_t)index];
}

void DefaultCommandParametersPrefs_t::AddBaudRate(uint32 rate) {
  CountBaudRates();
  if (std::find(m_baud_rates.begin(), m_baud_rates.end(), rate) != m_baud_rates.end()) return;
  size_t at = m_baud_rates.size();
  // Adding 1000000 passes 4000000 to 1500000 and stops before 921600; 9600 finds nothing smaller
  // and goes to the end.
  for (size_t i = cPreferredBaudRateCount; i < m_baud_rates.size(); ++i) {
    if (m_baud_rates[i] < rate) {
      at = i;
      break;
    }
  }
  m_baud_rates.insert(m_baud_rates.begin() + (std::ptrdiff_t)at, rate);
}

bool DefaultCommandParametersPrefs_t::IsParameterShownInHex(const char* name) {
  if (name == nullptr) return false;
  return std::find(m_hex_parameters.begin(), m_hex_parameters.end(), std::string(name)) != m_hex_parameters.end();
}

void DefaultCommandParametersPrefs_t::SetParameterShownInHex(const char* name, bool hex) {
  if (name == nullptr) return;
  auto found = std::find(m_hex_parameters.begin(), m_hex_parameters.end(), std::string(name));
  // A name is added only when absent, so the list holds no duplicates and a single erase is enough
  // to clear it.
  if (hex && found == m_hex_parameters.end()) m_hex_parameters.push_back(name);
  if (!hex && found != m_hex_parameters.end()) m_hex_parameters.erase(found);
}

CommandParametersPrefs_t& GetCommandParametersPrefs() { return g_prefs ? *g_prefs : BuiltInPrefs(); }

// Only the pointer is stored, so the object must stay alive until another call replaces it.
void SetCommandParametersPrefs(CommandParametersPrefs_t* prefs) { g_prefs = prefs; }
