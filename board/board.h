// The board seam: every fixed path, program and device of the system is
// reached through here. On the board the root is "/"; on the simulated
// board it is a directory prepared by the launcher (env BOARD_ROOT).
#pragma once

#include <string>
#include <string_view>

// The run-time root, without a trailing slash ("" means "/"). Empty
// optional state (unset root in a simulated build) makes every absolute
// resolution fail, so nothing reaches the host by accident.
const std::string& board_root();
bool board_root_valid();
// Tests and the launcher may set the root in-process.
void board_set_root(const std::string& root);

// Resolves a logical path ("/mnt/SD0/Driving", "/dev/ttyTCC2") under the
// root. Relative paths ("./etc/x.cfg") stay relative to the program
// folder. Refuses ".." components and, for absolute paths, an invalid
// root. Returns false (and leaves *out empty) when refused.
bool board_resolve(std::string_view logical, std::string* out);
// Same, returning "" when refused (and logging the refusal once per call).
std::string board_path(std::string_view logical);

// Writes text into a sysfs/procfs node (the board's "echo N > node").
// Returns 1 on success, 0 on failure.
int board_write_node(std::string_view logical, std::string_view text);
// Reads a node's text (at most max bytes); returns false when unreadable.
bool board_read_node(std::string_view logical, std::string* text, size_t max = 4096);

// System V IPC key as used on this board: the given key plus the offset
// in env BOARD_IPC_KEY_OFFSET (0 on the board). Lets tests and a second
// simulated board keep off the host's queues.
int board_ipc_key(int key);

#ifdef BOARD_SIM
// True for a host process that belongs to this simulated board (started
// with this board root). Its /proc/<pid> is then the host's, so the
// board's process table reads as on the board.
bool board_sim_process_of_board(int pid);
#endif
