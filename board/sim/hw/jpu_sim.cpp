// The JPEG unit on the simulated board: its register block behind /dev/mem,
// its clock behind /dev/clockctrl, and the codec library's entry, which
// encodes a baseline JPEG with libjpeg.
#include "dev.h"
#include "jpu_codec.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace {

// One record serves the whole process: INIT fills init, and each encode reads it. The record owns
// out, the last JPEG, which libjpeg allocates and the next encode frees.
struct JpuState {
    JpuEncInit init{};
    std::vector<uint8_t> regs = std::vector<uint8_t>(JPU_REG_SIZE);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    int clock_on = 0;
};
JpuState& jpu()
{
    // Never deleted, so mapped registers and a returned JPEG stay valid while static objects are
    // destroyed at exit.
    static JpuState* s = new JpuState;
    return *s;
}

class MemDevice : public BoardDevice {
public:
    void* mmap(size_t len, int, int, off_t off) override
    {
        // Only the JPEG unit's registers are mapped on this board.
        if ((uint64_t)off != JPU_REG_BASE || len > JPU_REG_SIZE) return nullptr;
        return jpu().regs.data();
    }
    // The mapping is the vector's own storage, so there is nothing to release, and a later mmap
    // returns the same address with its contents kept.
    int munmap(void*, size_t) override { return 0; }
};

class ClockDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void*) override
    {
        if (req == CLOCKCTRL_JPU_ON) jpu().clock_on = 1;
        else if (req == CLOCKCTRL_JPU_OFF) jpu().clock_on = 0;
        else {
            errno = ENOTTY;
            return -1;
        }
        return 0;
    }
};

struct ErrorJump {
    // Must stay the first member: on_error casts libjpeg's pointer to mgr back to the whole
    // ErrorJump.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
// libjpeg's default handler exits the process, and a replacement must not return, so this one
// jumps back into encode, which then returns 3.
void on_error(j_common_ptr c) { longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }

// Encodes the planar picture; chroma is sampled per the source format.
int encode(const JpuEncInit& init, const JpuEncInput& in, JpuEncOutput* out)
{
    int w = init.width, h = init.height;
    if (w <= 0 || h <= 0 || !in.y) return 2;
    JpuState& s = jpu();
    // The pointer given out by the previous encode dies here, so a caller must finish with it
    // first. Null and zero make jpeg_mem_dest allocate its own buffer.
    free(s.out);
    s.out = nullptr;
    s.out_size = 0;
    jpeg_compress_struct c;
    ErrorJump err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    // Declared before setjmp so that the error path still runs its destructor; a longjmp past a
    // live vector would be undefined.
    std::vector<uint8_t> row((size_t)w * 3);
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return 3;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &s.out, &s.out_size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            size_t ci;
            // Finds the chroma sample for a pixel. With w = 640, pixel x = 5, y = 3 gives 1 * 320
            // + 2 = 322 for 4:2:0, 3 * 320 + 2 = 962 for 4:2:2 and 3 * 640 + 5 = 1925 for 4:4:4.
            switch (init.source_format) {
            case JPU_FMT_420: ci = (size_t)(y / 2) * (w / 2) + x / 2; break;
            case JPU_FMT_422:
            case JPU_FMT_422_VU: ci = (size_t)y * (w / 2) + x / 2; break;
            case JPU_FMT_444: ci = (size_t)y * w + x; break;
            default: ci = 0; break;
            }
            uint8_t* p = &row[(size_t)x * 3];
            p[0] = in.y[(size_t)y * w + x];
            // 128 is neutral chroma. A grey source never touches in.u or in.v, so they may be
            // null.
            bool grey = init.source_format == JPU_FMT_400;
            p[1] = grey ? 128 : in.u[ci];
            p[2] = grey ? 128 : in.v[ci];
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The size is known only after encoding. On this return out is left unset, and the JPEG stays
    // in s.out until the next encode frees it.
    if (s.out_size > in.buffer_size) return 4;  // would not fit the caller's buffer
    out->data = s.out;
    out->size = (uint32_t)s.out_size;
    return 0;
}

struct AutoRegister {
    AutoRegister()
    {
        board_dev_register("/dev/mem", [](int) { return std::make_unique<MemDevice>(); });
        board_dev_register("/dev/clockctrl", [](int) { return std::make_unique<ClockDevice>(); });
    }
} g_register;

}  // namespace

// INIT must come before ENCODE, which otherwise finds a zero size and returns 2. The handle is not
// read back: every call works on the same record, so a second INIT replaces the first one's
// settings.
extern "C" int qm_jpu_enc(int op, void** handle, void* param, void* result)
{
    JpuState& s = jpu();
    switch (op) {
    case JPU_ENC_INIT:
        if (!param) return 1;
        s.init = *static_cast<JpuEncInit*>(param);
        if (!s.init.reg_base) return 1;
        if (handle) *handle = &s;
        return 0;
    case JPU_ENC_ENCODE:
        if (!param || !result) return 1;
        return encode(s.init, *static_cast<JpuEncInput*>(param), static_cast<JpuEncOutput*>(result));
    case JPU_ENC_CLOSE:
        if (handle) *handle = nullptr;
        return 0;
    default:
        return 1;
    }
}
