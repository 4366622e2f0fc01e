// The overlay and composite devices: the recorder sets their position,
// vsync and composition requests; the simulated display takes them as
// accepted, the multiplexer composes the picture.
#include "devices.h"

#include "plume_video.h"

#include <cerrno>
#include <vector>

namespace simhw {

namespace {

class AcceptDevice : public BoardDevice {
public:
    explicit AcceptDevice(std::vector<unsigned long> reqs) : reqs_(std::move(reqs)) {}
    long ioctl(unsigned long req, void*) override
    {
        for (unsigned long r : reqs_)
            if (r == req) return 0;
        errno = ENOTTY;
        return -1;
    }

private:
    std::vector<unsigned long> reqs_;
};

}  // namespace

std::unique_ptr<BoardDevice> overlay_device()
{
    return std::make_unique<AcceptDevice>(std::vector<unsigned long>{OVERLAY_SET_POSITION, OVERLAY_VSYNC_ON});
}

std::unique_ptr<BoardDevice> composite_device()
{
    return std::make_unique<AcceptDevice>(std::vector<unsigned long>{COMPOSITE_START, COMPOSITE_SET_IMAGE, COMPOSITE_END});
}

}  // namespace simhw
