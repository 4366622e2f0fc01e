// A throw-away program folder (also the board root) with the fixture
// dialogs, run-control file and generated pictures.
#pragma once

#include "temp_root.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Solid-colour PNG of w x h.
void fwWritePng(const std::string& path, int w, int h, unsigned rgb);

class FwFolder {
public:
    FwFolder();
    ~FwFolder();

private:
    TempDir tmp{"fwtest"};

public:
    std::string dir = tmp.path();

private:
    std::string oldCwd;
};

// Framework started headless on a fresh program folder.
class FwGui : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual const char* extraOption() { return nullptr; }
    FwFolder* folder = nullptr;
};

// Polls cond every ms up to timeoutMs.
bool fwWaitFor(const std::function<bool()>& cond, int timeoutMs = 2000);
