/*
 * Serves each mapping from one static zero-filled area of MUX_MAP_SIZE bytes, shared by all stubs;
 * a longer request gets nullptr.
 */
#include "mux_stub.h"

#include "hal/plume/hal_mux.h"

#include <cstdint>
#include <vector>

void* MuxStub::mmap(size_t len, int, int, off_t)
{
    static std::vector<uint8_t> area(MUX_MAP_SIZE);
    return len <= area.size() ? area.data() : nullptr;
}

MuxStubInstalled::MuxStubInstalled()
{
    board_dev_register("/dev/qm_mux", [](int) { return std::make_unique<MuxStub>(); });
}

MuxStubInstalled::~MuxStubInstalled() { board_dev_unregister("/dev/qm_mux"); }
