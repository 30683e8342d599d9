#pragma once
// Status codes of the image files: hex and .jhx files, firmware images, HCD
// files. Their messages are rows of the program error table.
#include "win32support/supportdefs.h"

