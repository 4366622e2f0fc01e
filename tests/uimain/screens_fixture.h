// The framework started headless in a board root that holds the program's
// own dialogs, translations and pictures, with the popup layer built.
#pragma once

#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The (code, value) pairs sent to the recorder's mailbox since the last
    // call, waiting up to ms for at least `atLeast` of them.
    std::vector<std::pair<int, int>> sent(size_t atLeast = 0, int ms = 0);
    UiBoard board;
};
