#include <gtest/gtest.h>
TEST(RecoveryKill, Placeholder) {}
