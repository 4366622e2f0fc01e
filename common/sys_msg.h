// The system message queue: the one command and status channel between
// uimain and trakul, and among trakul's own threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Queue keys. 8888 is opened by both programs and carries nothing.
constexpr int SYS_MSGQ_KEY = 4753;
constexpr int SYS_MSGQ_KEY_B = 8888;

// Payload bytes passed to every msgsnd/msgrcv (the record less its type).
constexpr int SYS_MSG_PAYLOAD = 76;
constexpr int SYS_MSG_PAYLOAD_B = 136;
constexpr int SYS_MSG_TEXT_LEN = 64;

// msgsnd/msgrcv take a `long` type on every host; the 76 payload bytes
// after it keep the board's byte layout.
struct SysMsg {
    long mtype;                   // destination mailbox
    int32_t cmd;                  // message code
    char text[SYS_MSG_TEXT_LEN];  // NUL-terminated; only the player path
    int32_t value;                // numeric argument
    uint8_t spare[4];
};

static_assert(offsetof(SysMsg, cmd) == sizeof(long), "payload follows the type");
static_assert(offsetof(SysMsg, text) - offsetof(SysMsg, cmd) == 4, "text at payload offset 4");
static_assert(offsetof(SysMsg, value) - offsetof(SysMsg, cmd) == 68, "value at payload offset 68");
static_assert(offsetof(SysMsg, spare) - offsetof(SysMsg, cmd) == 72, "spare at payload offset 72");
static_assert(offsetof(SysMsg, spare) + 4 - offsetof(SysMsg, cmd) == SYS_MSG_PAYLOAD, "payload is 76 bytes");

// The unused second queue's record.
struct SysMsgB {
    long mtype;
    uint8_t payload[SYS_MSG_PAYLOAD_B];
};

// Mailboxes (message types).
enum : int {
    MBOX_DISK = 100,
    MBOX_SYSTEM = 200,
    MBOX_EVENT = 300,
    MBOX_AUDIO_REC = 500,
    MBOX_RECORD = 600,
    MBOX_AUDIO_PLAY = 1900,
    MBOX_UI = 2000,
    MBOX_SNAPSHOT = 2100,
    MBOX_LDWS_UNUSED = 7000,  // written by unused event-manager code, never read
};

// Message codes.
enum : int {
    // MBOX_DISK
    MSG_SDCARD_INSERT = 100,
    MSG_SDCARD_EJECT = 101,
    MSG_DISK_UNUSED_103 = 103,
    MSG_DISK_MAN_CLOSE = 104,

    // MBOX_SYSTEM
    MSG_POWER_ON = 200,
    MSG_POWER_OFF_ALL_INSTANTLY = 201,
    MSG_POWER_OFF_NO_REPLY = 202,
    MSG_SYSTEM_UNUSED_203 = 203,
    MSG_SYSTEM_UNUSED_204 = 204,
    MSG_SYSTEM_UNUSED_205 = 205,
    MSG_SYSTEM_UNUSED_206 = 206,
    MSG_SYSTEM_UNUSED_207 = 207,
    MSG_UI_REC_NO_AUTOSTART = 606,
    MSG_UI_GSENSOR_DEBUG = 607,
    MSG_UI_CONFIG_DONE = 2000,
    MSG_UI_SET_ACC = 2001,
    MSG_UI_SET_UTC_OFFSET = 2002,
    MSG_UI_REC_STOP = 2004,
    MSG_UI_REC_RESTART = 2006,
    MSG_UI_REC_STOP_RESTART = 2007,
    MSG_UI_SET_MOTION_SENSITIVITY = 2010,
    MSG_UI_GSENSOR_SENSORTIVITY = 2011,
    MSG_UI_PARK_GSENSOR_SENSORTIVITY = 2012,
    MSG_UI_SET_PARKING_REC = 2013,
    MSG_UI_SET_MEMORYRATIO = 2014,
    MSG_UI_SET_PARKING_QUALITY = 2015,
    MSG_UI_SET_ZOOM = 2016,
    MSG_UI_SET_DISPLAY_MODE = 2017,
    MSG_UI_SET_DISPLAY_ONOFF = 2018,
    MSG_UI_SET_LIVE_LAYER = 2019,
    MSG_UI_SHORT_KEY = 2020,
    MSG_UI_PARK_MOTION = 2021,
    MSG_UI_SET_CAMERA_COUNT = 2022,
    MSG_UI_GPS_REOPEN = 2023,
    MSG_UI_SET_COLOR_KEY = 2024,
    MSG_UI_SWITCH_RECMODE = 2025,
    MSG_UI_SWITCH_RECMODE_RRESTART_PRE = 2026,
    MSG_UI_DRIVE_CAPTURE_START = 2028,
    MSG_UI_PARK_CAPTURE_START = 2030,
    MSG_UI_SWITCH_PARK_CFM = 2031,
    MSG_UI_SWITCH_NOR_CFM = 2032,
    MSG_UI_PLAYER_READY = 2033,
    MSG_UI_PLAYER_START = 2034,
    MSG_UI_PLAYER_SWITCH = 2035,
    MSG_UI_PLAYER_QUIT = 2038,
    MSG_UI_PLAYER_PAUSE = 2039,
    MSG_UI_PLAYER_POS = 2040,
    MSG_UI_PLAYER_SEEK = 2041,
    MSG_UI_PLAYER_CAPTURE = 2044,
    MSG_UI_LIVE_SNAPSHOT = 2057,
    MSG_LDWS_SET_ENABLE = 7002,
    MSG_LDWS_SET_TOP_LINE = 7003,
    MSG_LDWS_SET_BOTTOM_LINE = 7004,
    MSG_LDWS_SET_LEFT_TIRE = 7005,
    MSG_LDWS_SET_RIGHT_TIRE = 7006,
    MSG_LDWS_SET_DONE = 7007,
    MSG_LDWS_SET_CALIBRATION = 7008,
    MSG_LDWS_SET_LEFT_OFFSET = 7009,
    MSG_LDWS_SET_RIGHT_OFFSET = 7010,

    // MBOX_EVENT
    MSG_EVENT_GSENSOR_ON = 300,
    MSG_EVENT_GSENSOR_OFF = 301,
    MSG_EVENT_MOTION_ON = 302,
    MSG_EVENT_MOTION_OFF = 303,
    MSG_EVENT_OVERSPEED_ON = 304,
    MSG_EVENT_OVERSPEED_PROMPT = 305,
    MSG_EVENT_MANUAL_KEY = 310,

    // MBOX_AUDIO_REC
    MSG_AUDIO_REC_START = 500,
    MSG_AUDIO_REC_STOP = 501,
    MSG_AUDIO_REC_END = 502,

    // MBOX_RECORD
    MSG_RECORD_READY = 600,
    MSG_RECORD_EVENT_START = 601,
    MSG_RECORD_EVENT_STOP = 602,
    MSG_RECORD_CHANGE_MODE = 603,
    MSG_RECORD_SET_MODE = 604,
    MSG_RECORD_CLOSE = 605,

    // MBOX_AUDIO_PLAY
    MSG_AUDIO_PLAY_TONE1 = 1901,
    MSG_AUDIO_PLAY_TONE2 = 1902,
    MSG_AUDIO_PLAY_CLOSE = 1904,

    // MBOX_SNAPSHOT
    MSG_SNAPSHOT_TAKE = 2100,
    MSG_SNAPSHOT_END = 2101,

    // MBOX_UI (recorder to uimain)
    MSG_UI_RECORDER_WAITING = 2000,
    MSG_UI_ACC_NOTEQUAL = 2003,
    MSG_UI_REC_STOP_CFM = 2005,
    MSG_UI_REC_RESTART_CFM = 2008,
    MSG_UI_CLOSED_TRAKUL = 2009,
    MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM = 2027,
    MSG_UI_PLAYER_SWITCH_CFM = 2036,
    MSG_UI_PLAYER_STOPPED = 2037,
    MSG_UI_PLAYER_FPS = 2042,
    MSG_UI_PLAYER_FRAMES = 2043,
    MSG_UI_PLAYER_CAPTURE_CFM = 2045,
    MSG_UI_DISK_KEEP = 2046,  // uimain to MBOX_DISK
    MSG_UI_DISK_READONLY = 2047,
    MSG_UI_REC_READY = 2048,
    MSG_UI_REC_NOR = 2049,
    MSG_UI_REC_NOREND = 2050,
    MSG_UI_REC_MOT = 2051,
    MSG_UI_REC_MOTEND = 2052,
    MSG_UI_REC_EVT = 2053,
    MSG_UI_REC_EVTEND = 2054,
    MSG_UI_REC_CAP = 2055,
    MSG_UI_REC_CAPEND = 2056,
    MSG_LDWS_UNUSED_7000 = 7000,
    MSG_LDWS_UNUSED_7001 = 7001,
    MSG_LDWS_ENABLE_STATE = 7011,
    MSG_LDWS_WARNING = 7012,
    MSG_FCWS_WARNING = 7013,
};
