// A stand-in for /dev/qm_mux where a test runs the recorder's capture and
// display layer without the multiplexer: it accepts every request and maps
// its two frame buffers.
#pragma once

#include "dev.h"

#include <memory>

class MuxStub : public BoardDevice {
public:
    long ioctl(unsigned long, void*) override { return 0; }
    void* mmap(size_t len, int, int, off_t) override;
};

// Registers the stand-in at /dev/qm_mux for as long as the object lives.
struct MuxStubInstalled {
    MuxStubInstalled();
    ~MuxStubInstalled();
};
