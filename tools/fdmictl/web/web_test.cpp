#include <gtest/gtest.h>
TEST(Web, Placeholder) {}
