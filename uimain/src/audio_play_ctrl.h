// AudioPlayCtrl: plays uimain's sounds and voice prompts (raw PCM, 16-bit
// little-endian, 22,050 Hz) one at a time, in request order, with aplay.
#pragma once

#include "mmsbase.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

class AudioPlayCtrl : public MMSThread {
public:
    AudioPlayCtrl();
    // Ends the thread once the sound playing now has finished.
    ~AudioPlayCtrl() override;

    void setVolume(int level) { volume.store(level); }
    void setLdwsVolume(int level) { ldwsVolume.store(level); }
    bool isPlaying() const { return playing.load(); }
    void setPlaying(bool v) { playing.store(v); }
    void setWaiting(bool v) { waiting.store(v); }
    bool isWaiting() const { return waiting.load(); }
    int waitIdle();

    int playIfIdle(const char* path);
    int playQueued(const char* path);
    int playAlways(const char* path);
    void quit();

    void threadMain() override;

    // The player's command for a path (for tests and the log).
    static std::vector<std::string> playerCommand(const std::string& path);

private:
    void play(const std::string& path);

    std::string name = "AudioPlayCtrl";
    std::atomic<bool> waiting{true};
    std::atomic<int> volume{3};
    std::atomic<int> ldwsVolume{3};
    std::condition_variable wake;
    std::mutex queueMutex;
    std::deque<std::string> queue;
    std::atomic<bool> playing{false};
    std::atomic<bool> quitFlag{false};
    bool ending = false;
};

extern AudioPlayCtrl* pAudioPlayCtrl;
