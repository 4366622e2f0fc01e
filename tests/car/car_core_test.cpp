// The car's loop and command socket, with a small device of the test's own.
#include "car.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A device that counts what the loop does to it. Its start can be made to fail, and stopped tells
// whether the loop called stop() on it.
struct Probe : CarDevice {
    int ticks = 0;
    int commands = 0;
    bool fail_start = false;
    bool stopped = false;
    CarContext* ctx = nullptr;
    const char* name() const override { return "probe"; }
    bool start(CarContext& c) override
    {
        // Kept because command() journals through it, so a command may come only after start().
        ctx = &c;
        return !fail_start;
    }
    void tick(int64_t) override { ticks++; }
    bool command(const std::vector<std::string>& a, std::string& reply, bool& ok) override
    {
        // False means the command is not this device's, which leaves it for others and ends in
        // "unknown command" when nobody takes it. A refusal is different: it returns true with ok
        // set to false.
        if (a[0] != "probe") return false;
        commands++;
        if (a.size() != 2) {
            ok = false;
            reply = "probe takes one word";
            return true;
        }
        // ok is left alone on success, so the caller must have set it to true beforehand.
        reply = "got " + a[1];
        ctx->journal(name(), "probe " + a[1]);
        return true;
    }
    void help(std::vector<std::string>& lines) const override { lines.push_back("probe WORD   echo a word"); }
    void stop() override { stopped = true; }
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Car : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<TempDir>("car_test.");
        root = dir->path();
    }
    // The loop thread is joined before its folder goes. It must also be joined before the fixture
    // is destroyed, since destroying a joinable std::thread ends the program.
    void TearDown() override
    {
        halt();
        dir.reset();
    }
    // Starts the loop on root with the given devices; waits for its socket.
    void launch()
    {
        ctx.root = root;
        // The loop works on the fixture's own devices and context without a lock, so devices have
        // to be added before launch().
        loop = std::thread([this] { result = car_run(ctx, devices, stop); });
        // Waits up to 500 * 10 ms = 5 s. The socket's appearance is the sign that commands can be
        // sent.
        for (int i = 0; i < 500 && access(car_socket_path(root).c_str(), F_OK) != 0; i++) usleep(10000);
        ASSERT_EQ(access(car_socket_path(root).c_str(), F_OK), 0);
    }
    // May be called twice, by a test and again by TearDown, because joinable() is false after the
    // first join. stop is not reset, so a fixture runs its loop once.
    void halt()
    {
        stop = true;
        if (loop.joinable()) loop.join();
    }
    // The vector owns the probe. The raw pointer stays good when the vector grows, because only
    // the unique_ptr moves and not the device.
    Probe* add_probe()
    {
        auto p = std::make_unique<Probe>();
        Probe* raw = p.get();
        devices.push_back(std::move(p));
        return raw;
    }
    std::unique_ptr<TempDir> dir;
    std::string root;
    CarContext ctx;
    std::vector<std::unique_ptr<CarDevice>> devices;
    std::atomic<bool> stop{false};
    std::thread loop;
    int result = -1;
};

TEST_F(Car, CommandsReachTheirDeviceAndErrorsCarryStatus2)
{
    Probe* p = add_probe();
    launch();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string reply_has;
    } cases[] = {
        {{"probe", "hello world"}, 0, "got hello world"},  // a word with a space stays one word
        {{"probe"}, 2, "probe takes one word"},            // the device refused it
        {{"fly", "high"}, 2, "unknown command fly"},
        {{""}, 2, "no command"},
        {{"help"}, 0, "probe WORD"},
        {{"probe", "a\tb"}, 2, "tab"},  // refused by the client: it would split the word
    };
    for (auto& c : cases) {
        std::string reply;
        EXPECT_EQ(car_send(root, c.args, reply), c.status) << c.args[0];
        EXPECT_NE(reply.find(c.reply_has), std::string::npos) << c.args[0] << ": " << reply;
    }
    // Only "hello world" and the bare "probe" are counted: "fly" fails the name check before the
    // counter, and the word with a tab never leaves the client.
    EXPECT_EQ(p->commands, 2);
    EXPECT_GT(p->ticks, 0);
    // Joining the thread first makes result and stopped final before they are read.
    halt();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(p->stopped);
    // The socket goes with the car; a command then finds no board.
    EXPECT_NE(access(car_socket_path(root).c_str(), F_OK), 0);
    std::string reply;
    EXPECT_EQ(car_send(root, {"probe", "x"}, reply), 2);
    EXPECT_NE(reply.find("not running"), std::string::npos) << reply;
    std::string log = slurp(root + "/var/log/car.log");
    // The device's name comes first and its message second, and that message itself starts with
    // "probe", hence the word twice.
    EXPECT_NE(log.find(" probe probe hello world\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" car stopping\n"), std::string::npos) << log;
}

TEST_F(Car, ASilentClientDoesNotHoldTheLoop)
{
    add_probe();
    launch();
    // A client that sends half a line and then nothing.
    std::string reply;
    int raw = -1;
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = car_socket_path(root);
        // Strictly less, because the copy below takes the closing zero as well.
        ASSERT_LT(path.size(), sizeof a.sun_path);
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        raw = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(raw, (sockaddr*)&a, sizeof a), 0);
        // The eight bytes hold no newline, so the command stays incomplete. The connection is kept
        // open until the other client has had its answer.
        ASSERT_EQ(write(raw, "probe\tha", 8), 8);
    }
    // The 2000 ms limit turns a loop stuck on the silent client into a failure instead of a hang.
    EXPECT_EQ(car_send(root, {"probe", "next"}, reply, 2000), 0) << reply;
    EXPECT_EQ(reply, "got next\n");
    close(raw);
}

TEST_F(Car, ADeepBoardRootStillGetsItsSocket)
{
    // Deeper than a socket address holds.
    root += "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    // The added folders make the root 122 characters longer, and TempDir created only the short
    // one. The next check confirms that the path really is too long for an address.
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    ASSERT_GT(car_socket_path(root).size(), sizeof(sockaddr_un::sun_path));
    add_probe();
    launch();
    std::string reply;
    EXPECT_EQ(car_send(root, {"probe", "deep"}, reply), 0) << reply;
    EXPECT_EQ(reply, "got deep\n");
}

TEST_F(Car, ADeviceThatCannotStartStopsTheCarAndThoseStartedBeforeIt)
{
    Probe* first = add_probe();
    Probe* second = add_probe();
    second->fail_start = true;
    ctx.root = root;
    // Runs in the test's own thread, since the failed start makes it return at once with 1. The
    // probe that failed is not stopped, because it never started.
    EXPECT_EQ(car_run(ctx, devices, stop), 1);
    EXPECT_TRUE(first->stopped);
    EXPECT_FALSE(second->stopped);
    EXPECT_NE(access(car_socket_path(root).c_str(), F_OK), 0);
}

TEST_F(Car, OnlyOneCarPerBoard)
{
    add_probe();
    launch();
    // car_run fills in ctx.state, so it can be used only after launch(). 777 is a marker: a second
    // car that set up the state before noticing the first would wipe it.
    ctx.state->speed_kmh_x10 = 777;
    CarContext other;
    other.root = root;
    std::vector<std::unique_ptr<CarDevice>> none;
    std::atomic<bool> never{false};
    EXPECT_EQ(car_run(other, none, never), 1);
    EXPECT_EQ(ctx.state->speed_kmh_x10.load(), 777);  // the running car's state is left alone
    // The first car still answers.
    std::string reply;
    EXPECT_EQ(car_send(root, {"probe", "still"}, reply), 0) << reply;
}

TEST_F(Car, StateIsSharedThroughTheMapAndRefusedWhenForeign)
{
    ASSERT_EQ(system(("mkdir -p '" + root + "/var/run'").c_str()), 0);
    EXPECT_EQ(car_state_map(root, false), nullptr);  // no car yet
    CarState* car = car_state_map(root, true);
    ASSERT_NE(car, nullptr);
    // A second mapping of the same file, standing for the board's side. What one side writes, the
    // other reads without any further call.
    CarState* board = car_state_map(root, false);
    ASSERT_NE(board, nullptr);
    car->speed_kmh_x10 = 523;
    EXPECT_EQ(board->speed_kmh_x10.load(), 523);
    EXPECT_EQ(board->acc.load(), 1);
    // The file keeps the right size, so the refusal can come only from its contents.
    std::ofstream(root + "/var/run/car.state") << std::string(sizeof(CarState), 'x');
    EXPECT_EQ(car_state_map(root, false), nullptr);
}

}  // namespace
