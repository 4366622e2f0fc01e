// The one way the programs start other programs: an argv vector, exec'd
// directly, never a shell string. The program path is resolved under the
// board root, so the simulated board runs its own stand-ins.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct BoardRunOptions {
    bool strip_ld_preload = false;  // remove LD_PRELOAD from the child's environment
    bool background = false;        // do not wait; board_run returns the child's pid
    std::string* output = nullptr;  // capture standard output (popen's job)
};

// Returns the exit status (0..255), the pid when background, or -1 when
// the command was refused or could not be started (logged).
int board_run(const std::vector<std::string>& argv, const BoardRunOptions& opts = {});

// Resolves a program as the runner would; "" when refused. Exposed for
// tests and for callers that execvp themselves (uimain starting trakul).
std::string board_resolve_program(const std::string& prog);
// Checks one argv for arguments that name host devices outside the root.
bool board_args_allowed(const std::vector<std::string>& argv);
