// A board root and a car context for one device, and the car's loop run
// in the test's own thread for a given time.
#pragma once

#include "car.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// A fresh instance of the registered car device of that name, or null.
inline std::unique_ptr<CarDevice> make_device(const char* name)
{
    for (auto f : car_device_factories()) {
        auto d = f();
        if (strcmp(d->name(), name) == 0) return d;
    }
    return nullptr;
}

inline int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline std::string read_text(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_text(const std::string& p, const std::string& text)
{
    std::string dir = p.substr(0, p.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(p, std::ios::binary) << text;
}

class SimDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<TempDir>("car_dev_");
        root = dir->path();
        dir->dirs({"/var/log", "/var/run", "/dev"});
        state = new CarState{};
        state->magic = CAR_STATE_MAGIC;
        state->version = CAR_STATE_VERSION;
        ctx.root = root;
        ctx.state = state;
    }
    void TearDown() override
    {
        delete state;
        dir.reset();
    }
    // The car's loop for one device: its descriptors, then its tick.
    void run_for(CarDevice& dev, int ms)
    {
        int64_t until = now_ms() + ms;
        do {
            std::vector<pollfd> fds;
            dev.fds(fds);
            if (poll(fds.data(), fds.size(), 2) > 0)
                for (auto& p : fds)
                    if (p.revents) dev.on_ready(p);
            dev.tick(now_ms());
        } while (now_ms() < until);
    }
    // One car command; true when the device took it and it succeeded.
    bool cmd_to(CarDevice& dev, std::vector<std::string> args, std::string* reply)
    {
        bool ok = false;
        reply->clear();
        return dev.command(args, *reply, ok) && ok;
    }
    std::string journal() { return read_text(root + "/var/log/car.log"); }
    std::unique_ptr<TempDir> dir;
    std::string root;
    CarState* state = nullptr;
    CarContext ctx;
};
