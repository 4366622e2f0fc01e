// System V shared-memory segments that uimain creates and the recorder
// attaches (overlay text, captured frame, lane state).
#pragma once

extern "C" {

// Attaches the existing segment of key (board-offset); null when it is
// missing or cannot be attached (logged).
void* get_shm(int key, int size);
void release_shm(void* address);

}  // extern "C"
