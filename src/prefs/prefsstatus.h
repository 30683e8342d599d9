#pragma once
// The statuses of the preference and preset code (their texts are rows of the
// program error table).
#include "win32support/supportdefs.h"

