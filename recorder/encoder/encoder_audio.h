// Audio recording: the thread that captures the microphone one period at
// a time and pushes it into the encoded-frame queue.
#pragma once

extern "C" {

int EncoderAudioInit();
int EncoderAudioCreateThread();
int EncoderAudioGetBitsPerSample();
int EncoderAudioGetSampleRate();
int EncoderAudioGetFrameSize();
int EncoderAudioGetSpare();
int EncoderAudioStop();
// Stops the thread and waits for it (tests and orderly shutdown).
int EncoderAudioJoin();

}  // extern "C"
