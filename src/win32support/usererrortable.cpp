// The program error table: one static UserError_t per row of the status list
// (statuscodes.def), defined in ascending order of code, so that the whole
// table registers itself during static initialisation, in that order, before
// the entry point runs.
#include "win32support/usererrorsupport.h"

// Referenced from usererrorsupport.cpp, so that every program that looks up a
// status text links this table (its objects register themselves).
extern const int g_user_error_table_rows;

namespace {

// Registration appends, and lookups and the table's tests rely on the order:
// the list must stand in strictly ascending order of code.
constexpr uint32 c_row_codes[] = {
#define STATUS_CODE(name, code, message) (uint32)(code),
#include "platform/statuscodes.def"
};

constexpr bool RowsAscend() {
  for (size_t i = 1; i < sizeof c_row_codes / sizeof c_row_codes[0]; i++) {
    if (c_row_codes[i - 1] >= c_row_codes[i]) return false;
  }
  return true;
}
static_assert(RowsAscend(), "statuscodes.def must list its codes in strictly ascending order");

// The rows are constructed before the ordinary static objects of every file, so
// that static constructors elsewhere that look up a status text find the
// table complete whatever the link order.
#define STATUS_CODE(name, code, message) __attribute__((init_priority(1000))) UserError_t e_##name(name, message);
#include "platform/statuscodes.def"

}  // namespace

const int g_user_error_table_rows = sizeof c_row_codes / sizeof c_row_codes[0];
