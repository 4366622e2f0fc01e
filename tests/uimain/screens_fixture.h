// The framework started headless in a board root that holds the program's
// own dialogs, translations and pictures, with the popup layer built.
#pragma once

#include "ui_fixture.h"

#include <gtest/gtest.h>

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    UiBoard board;
};
