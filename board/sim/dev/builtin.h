// The simulated board's own device files, which every program of the
// board reaches through the seam without linking anything more: the
// frame buffer, the report device and the front image processor's nodes.
// A driver a program registers itself (board_dev_register) comes first.
#pragma once

#include "dev.h"

#include <memory>
#include <string>

std::unique_ptr<BoardDevice> sim_fb_open(int flags);
std::unique_ptr<BoardDevice> sim_report_open(int flags);
// node: the file name under the processor's I2C device folder.
std::unique_ptr<BoardDevice> sim_isp_open(const std::string& node, int flags);
// The rear video front-end's disable and enable nodes and its serialiser's enable.
enum class RearNodeKind { Disable, Enable, SedesEnable };
std::unique_ptr<BoardDevice> sim_rear_open(RearNodeKind kind, int flags);
