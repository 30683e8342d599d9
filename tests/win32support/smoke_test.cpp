/*
 * Checks only that success() accepts eSTAT_ok through the library's error header.
 */
#include <gtest/gtest.h>
#include "win32support/usererrorsupport.h"
TEST(Smoke, Links) { EXPECT_TRUE(success(eSTAT_ok)); }
