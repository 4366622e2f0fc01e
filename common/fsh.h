// FSH: the 72-byte frame stream header that begins every entry of the
// encoded-frame ring and travels into the AVI files as a data chunk.
// Little-endian, bit 0 least significant. Packed words are reached
// through the accessors below so no compiler bitfield layout is assumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t FSH_START_CODE = 0x000001FF;
constexpr int FSH_SIZE = 72;
constexpr uint8_t FSH_MARKER = 0x01;      // counters bit 0
constexpr uint8_t FSH_AUDIO_ONLY = 0x80;  // state bit 7

#pragma pack(push, 1)
struct FSH {
    uint32_t start_code;   // 0  FSH_START_CODE
    uint8_t constant[3];   // 4  0x0A 0x26 0x03
    uint8_t seqnum;        // 7
    uint32_t chres_len;    // 8  ch:4, reserved:4, res:4, len:20
    int32_t sec;           // 12
    uint16_t reserved16;   // 16
    uint8_t flags;         // 18 codectype in bits 5-6
    uint8_t reserved19;    // 19
    uint32_t vl_al;        // 20 vl:19, al:13
    uint16_t reserved24;   // 24
    uint16_t msec;         // 26
    uint8_t frame;         // 28 vop:2, fps:5
    uint8_t counters;      // 29 marker:1, reserved:1, fc:6
    uint8_t state;         // 30 bit 1 video header, bit 7 audio only
    uint8_t reserved31;    // 31
    uint8_t reserved32[8]; // 32
    float x;               // 40 G-sensor
    float y;               // 44
    float z;               // 48
    uint8_t gps_flags;     // 52 dir_lati:2, dir_long:2
    uint8_t reserved53;    // 53
    uint16_t reserved54;   // 54
    float speed;           // 56
    float lati;            // 60
    float longi;           // 64
    int32_t time;          // 68 GPS fix time
};
#pragma pack(pop)

static_assert(sizeof(FSH) == FSH_SIZE, "FSH is 72 bytes");
static_assert(offsetof(FSH, chres_len) == 8 && offsetof(FSH, vl_al) == 20, "FSH words");
static_assert(offsetof(FSH, msec) == 26 && offsetof(FSH, frame) == 28, "FSH frame info");
static_assert(offsetof(FSH, x) == 40 && offsetof(FSH, gps_flags) == 52, "FSH sensor groups");
static_assert(offsetof(FSH, speed) == 56 && offsetof(FSH, time) == 68, "FSH GPS group");

constexpr uint32_t FSH_MAX_LEN = (1u << 20) - 1;
constexpr uint32_t FSH_MAX_VL = (1u << 19) - 1;
constexpr uint32_t FSH_MAX_AL = (1u << 13) - 1;

inline uint32_t fsh_ch(const FSH* h) { return h->chres_len & 0xF; }
inline uint32_t fsh_res(const FSH* h) { return (h->chres_len >> 8) & 0xF; }
inline uint32_t fsh_len(const FSH* h) { return h->chres_len >> 12; }
inline uint32_t fsh_codectype(const FSH* h) { return (h->flags >> 5) & 0x3; }
inline uint32_t fsh_vl(const FSH* h) { return h->vl_al & FSH_MAX_VL; }
inline uint32_t fsh_al(const FSH* h) { return h->vl_al >> 19; }
inline uint32_t fsh_vop(const FSH* h) { return h->frame & 0x3; }
inline uint32_t fsh_fps(const FSH* h) { return (h->frame >> 2) & 0x1F; }
inline uint32_t fsh_fc(const FSH* h) { return h->counters >> 2; }
inline bool fsh_is_marker(const FSH* h) { return h->counters & FSH_MARKER; }
inline uint32_t fsh_dir_lati(const FSH* h) { return h->gps_flags & 0x3; }
inline uint32_t fsh_dir_long(const FSH* h) { return (h->gps_flags >> 2) & 0x3; }

inline void fsh_set_ch_res_len(FSH* h, uint32_t ch, uint32_t res, uint32_t len)
{
    h->chres_len = (ch & 0xF) | ((res & 0xF) << 8) | ((len & FSH_MAX_LEN) << 12);
}
inline void fsh_set_codectype(FSH* h, uint32_t c) { h->flags = (uint8_t)((h->flags & ~0x60) | ((c & 3) << 5)); }
inline void fsh_set_vl_al(FSH* h, uint32_t vl, uint32_t al) { h->vl_al = (vl & FSH_MAX_VL) | ((al & FSH_MAX_AL) << 19); }
inline void fsh_set_vop_fps(FSH* h, uint32_t vop, uint32_t fps)
{
    h->frame = (uint8_t)((h->frame & 0x80) | (vop & 3) | ((fps & 0x1F) << 2));
}
inline void fsh_set_fc(FSH* h, uint32_t fc) { h->counters = (uint8_t)((h->counters & 0x3) | ((fc & 0x3F) << 2)); }
inline void fsh_set_dirs(FSH* h, uint32_t lat, uint32_t lon)
{
    h->gps_flags = (uint8_t)((h->gps_flags & 0xF0) | (lat & 3) | ((lon & 3) << 2));
}
// Fills start code and the builders' constant bytes; everything else zero.
inline void fsh_clear(FSH* h)
{
    memset(h, 0, sizeof *h);
    h->start_code = FSH_START_CODE;
    h->constant[0] = 0x0A;
    h->constant[1] = 0x26;
    h->constant[2] = 0x03;
}
