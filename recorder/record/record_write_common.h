// Pieces both AVI writers (normal and event) share.
#pragma once

#include "record/record_write_avi1.h"

extern "C" {

// What tells one writer's file opening from the other's.
struct avi_open_kind {
    const char* src;          // source name in messages
    const char* create_tag;   // printed with the path before creating the file, or null
    const char* opened_tag;   // printed with the path once the file exists
    int user_stream;          // user-stream type of the file
};

// Opens the file of a channel: channel 0 creates it under a name of the
// given kind, later channels add their video stream to it, the last one adds
// audio and the user stream. Resets the channel's timing either way.
void avi_open_channel(avi_writer* w, int channel, int kind, const avi_open_kind* how);

// Before a file is released: the frame rates measured over the channels'
// spans replace the nominal ones, printed between lead and tail.
void avi_close_measure(avi_writer* w, const char* src, const char* lead, const char* tail);

}  // extern "C"
