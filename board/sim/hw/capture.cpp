// The capture devices /dev/video0..3 (0 front and 1 rear recording
// streams, 2 and 3 their display streams): format, streaming, and the
// records the recorder hands the driver (camera window, GPS, G-sensor,
// overlay pictures). The encoder channels read them per frame.
#include "devices.h"
#include "hw_state.h"

#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>

namespace simhw {

namespace {

// An object holds only its index. The settings live in hw().cap[idx_], so they outlast a close,
// and two opens of one node share them.
class VideoDevice : public BoardDevice {
public:
    explicit VideoDevice(int idx) : idx_(idx) {}
    long ioctl(unsigned long req, void* arg) override
    {
        Hw& h = hw();
        // Held for the whole request, so the encoder channel, which copies the same records under
        // this lock, cannot pick up a half-written one.
        std::lock_guard<std::mutex> l(h.m);
        CaptureState& c = h.cap[idx_];
        // The front streams 0 and 2 are always present; 1 and 3 depend on the rear camera. Only
        // VIDIOC_G_FMT acts on the result, so only it forces a fresh read of the check node.
        bool present = (idx_ % 2 == 0) || rear_present_locked(h, req == VIDIOC_G_FMT);
        switch (req) {
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (!f || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return err(EINVAL);
            c.width = (int)f->fmt.pix.width;
            c.height = (int)f->fmt.pix.height;
            c.fmt_set = true;
            // A full luma plane plus two quarter-size chroma planes: 1920x1080 gives 3110400
            // bytes.
            f->fmt.pix.sizeimage = (uint32_t)(c.width * c.height * 3 / 2);
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (!f) return err(EINVAL);
            if (!present) return err(ENODEV);
            f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // Until a format is set, the sensor's own size is reported, 1280x720 for the rear
            // streams.
            f->fmt.pix.width = (uint32_t)(c.fmt_set ? c.width : kSensorW[idx_]);
            f->fmt.pix.height = (uint32_t)(c.fmt_set ? c.height : kSensorH[idx_]);
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (!r) return err(EINVAL);
            // The lowered count goes back in the caller's record: a request for 20 buffers returns
            // 14. No memory is set aside, since pictures do not travel through these buffers.
            if (r->count > 14) r->count = 14;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
            return arg ? 0 : err(EINVAL);
        case VIDIOC_STREAMON:
            // The encoder channel polls this flag, so pictures start on its next pass. STREAMOFF
            // keeps the format, and streaming can resume without setting it again.
            if (!c.fmt_set) return err(EINVAL);
            c.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            c.streaming = false;
            return 0;
        case VIDIOC_USER_SET_CAMERA_FRAME:
            if (arg) c.window = *static_cast<CameraFrameRecord*>(arg);
            return 0;
        case VIDIOC_USER_SET_GPS:
        case VIDIOC_USER_SET_GSENSOR: {
            auto* b = static_cast<CaptureDataBlock*>(arg);
            // The size must match the request's own record exactly, because the copy below reads
            // that many bytes from the caller.
            if (!b || b->count != 1 || !b->data) return err(EINVAL);
            if (req == VIDIOC_USER_SET_GPS && b->size == (int32_t)sizeof(CaptureGpsRecord))
                memcpy(&c.gps, b->data, sizeof c.gps);
            else if (req == VIDIOC_USER_SET_GSENSOR && b->size == (int32_t)sizeof(CaptureGsensorRecord))
                memcpy(&c.gsensor, b->data, sizeof c.gsensor);
            else
                return err(EINVAL);
            return 0;
        }
        case VIDIOC_USER_SET_OSD0:
        case VIDIOC_USER_SET_OSD1:
        case VIDIOC_USER_SET_OSD2:
        case VIDIOC_USER_SET_OSD3: {
            auto* o = static_cast<CaptureOsdRecord*>(arg);
            if (!o) return err(EINVAL);
            int slot = req == VIDIOC_USER_SET_OSD0 ? 0 : req == VIDIOC_USER_SET_OSD1 ? 1 : req == VIDIOC_USER_SET_OSD2 ? 2 : 3;
            // Built aside and stored only after the checks, so a refused request leaves the slot's
            // previous picture showing. Switching off stores a null luma and drops this slot's
            // hold on the pixels.
            OsdSlot n{o->on != 0, o->x, o->y, o->w, o->h, nullptr};
            if (n.on) {
                // Position is not limited here because blend_osd clips each pixel to the picture.
                if (!o->bitmap || o->w <= 0 || o->h <= 0 || o->w > kOsdMaxW || o->h > kOsdMaxH) return err(EINVAL);
                n.luma = std::make_shared<const std::vector<uint8_t>>(o->bitmap, o->bitmap + (size_t)o->w * o->h);
            }
            // A frame being encoded holds its own reference to the old pixels, so replacing them
            // here does not free them under it.
            c.osd[slot] = std::move(n);
            return 0;
        }
        case VIDIOC_USER_SET_DEBUG:
            if (arg) c.debug = *static_cast<int32_t*>(arg);
            return 0;
        case VIDIOC_USER_D1:
        case VIDIOC_USER_DB:
        case VIDIOC_USER_D8:
        case VIDIOC_USER_JPEG_CAPTURE:
            return 0;
        default:
            return err(ENOTTY);
        }
    }

private:
    static long err(int e)
    {
        errno = e;
        return -1;
    }
    int idx_;
};

}  // namespace

std::unique_ptr<BoardDevice> capture_device(int idx) { return std::make_unique<VideoDevice>(idx); }

}  // namespace simhw
