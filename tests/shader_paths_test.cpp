#include <gtest/gtest.h>
#include "shader_harness.h"
TEST(Placeholder2, Compiles) { ASSERT_TRUE(harness::start()); }
