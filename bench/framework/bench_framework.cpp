// Full redraw of a typical 480x272 screen, and touch-to-repaint latency.
#include "board.h"
#include "mmsgui.h"
#include "mmsinternal.h"
#include "mmstest.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Times two paths through the GUI library: composing a whole frame, with or without handing it to
// an output, and an injected press up to the end of the repaint it causes. Each benchmark builds
// its own Env, which fills a temporary directory with fixtures and plain PNGs, makes it the
// working directory and board root, starts the library and shows one dialog. The redraw benchmark
// calls the compositor directly under the frame mutex, while the touch benchmark injects input and
// waits for idle.
void png(const std::string& path, int w, int h, double r, double g, double b)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    fs::create_directories(fs::path(path).parent_path());
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

struct Env {
    std::string dir;
    // As a member, dm is built before mmsInit runs and destroyed only after mmsRelease has
    // returned.
    MMSDialogManager dm;
    MMSWindow* w = nullptr;
    explicit Env(const char* output)
    {
        char tmpl[] = "/tmp/fwbenchXXXXXX";
        dir = mkdtemp(tmpl);
        fs::copy(FW_FIXTURES, dir, fs::copy_options::recursive);
        fs::create_directories(dir + "/dev/input");
        for (const char* n : {"b_n", "b_p", "b_s", "b_sp"}) png(dir + "/share/images/" + n + ".png", 100, 60, 0, 0, 1);
        png(dir + "/share/images/icon.png", 30, 30, 1, 1, 1);
        // The XML paths below are relative, so they resolve only from this directory.
        if (chdir(dir.c_str()) != 0) abort();
        board_set_root(dir);
        std::string opt = std::string("--disko:output=") + output;
        char a0[] = "bench";
        char* argv[] = {a0, &opt[0], nullptr};
        // Masking out MMSINIT_INPUTS starts the library without that part; the touch benchmark
        // injects its own events.
        if (!mmsInit(0x33D & ~MMSINIT_INPUTS, 2, argv, "./etc/diskorc_arm.xml")) abort();
        w = dm.loadDialog("share/script/screen.xml");
        w->show();
        w->waitUntilShown();
    }
    ~Env()
    {
        delete w;
        mmsRelease();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

// Composition of every window, widget, picture and text into the frame,
// and its copy into the frame buffer (a file in the board root).
static void BM_FullRedraw(benchmark::State& state)
{
    Env env(state.range(0) ? "fb" : "headless");
    MMSWm* wm = mmsWm();
    for (auto _ : state) {
        std::lock_guard<std::mutex> f(wm->fmx);
        mmsCompose(wm);
        if (wm->output) wm->output->present(wm->frame);
    }
    state.SetLabel(state.range(0) ? "compose+fb" : "compose");
}
BENCHMARK(BM_FullRedraw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A press on a button whose handler changes a label, until the frame
// showing the change has been drawn.
static void BM_TouchToRepaint(benchmark::State& state)
{
    Env env("fb");
    auto* title = static_cast<MMSLabelWidget*>(env.w->findWidget("title"));
    std::atomic<int> n{0};
    env.w->onBeforeHandleInput->connect([&](MMSWindow*, MMSInputEvent* ev) {
        // The counter makes the text differ on each press.
        if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS) title->setText(std::to_string(++n));
        return false;
    });
    for (auto _ : state) {
        mmsTestInject(MMSINPUTEVENTTYPE_BUTTONPRESS, 20, 70);
        mmsTestWaitIdle();
        // The release and its repaint run off the clock, and end before the next press is timed.
        state.PauseTiming();
        mmsTestInject(MMSINPUTEVENTTYPE_BUTTONRELEASE, 20, 70);
        mmsTestWaitIdle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TouchToRepaint)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
