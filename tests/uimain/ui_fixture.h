// A throw-away board root (also the program folder) for uimain's parts:
// card and NAND folders, the host tools the board seam lets through, and
// stand-ins that write every call into one journal.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

class UiBoard {
public:
    UiBoard();
    ~UiBoard();
    std::string dir;
    std::string path(const std::string& logical) const { return dir + logical; }
    // A stand-in program at the logical path that appends "name args" to
    // the journal (and runs extra shell text after).
    void standIn(const std::string& logical, const std::string& extra = "");
    // The journal's lines, oldest first.
    std::vector<std::string> journal() const;
    void clearJournal() const;
    void writeFile(const std::string& logical, const std::string& bytes) const;
    std::string readFile(const std::string& logical) const;

private:
    std::string oldCwd;
};

// Runs a Python script of the test folder with arguments; its standard
// output.
std::string runPython(const std::string& script, const std::vector<std::string>& args);
bool waitFor(const std::function<bool()>& cond, int timeoutMs = 3000);
