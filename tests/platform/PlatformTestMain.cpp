/*
 * Runs every registered test once tbtest::Application has been handed the program's path.
 */
#include "tests/platform/PlatformTestMain.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    tbtest::Application(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
