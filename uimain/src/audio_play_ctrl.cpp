/*
 * Plays queued sound files one after another on a thread of its own by running aplay. Callers put
 * paths in the queue under queueMutex and wake the thread, which takes them out in order and
 * releases the mutex while a sound plays, so requests do not wait for the player. After quit() new
 * requests are refused except through playAlways(); only the destructor ends the loop.
 */
#include "audio_play_ctrl.h"

#include "run.h"
#include "sys_helpers.h"
#include "ui_log.h"

#include <chrono>

AudioPlayCtrl* pAudioPlayCtrl = nullptr;

namespace {

// Sounds played at a fixed speaker level; the level is put back after.
constexpr const char* kLoudPrompt = "sound/011.pcm";
constexpr const char* kLdwsSound = "sound/ldws.pcm";

}  // namespace

AudioPlayCtrl::AudioPlayCtrl() : MMSThread("AudioPlayCtrl") {}

AudioPlayCtrl::~AudioPlayCtrl()
{
    {
        // Set under the mutex, so the thread cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard<std::mutex> g(queueMutex);
        ending = true;
        queue.clear();
    }
    wake.notify_all();
    join();
}

std::vector<std::string> AudioPlayCtrl::playerCommand(const std::string& path)
{
    return {"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", "-M", path};
}

int AudioPlayCtrl::waitIdle()
{
    std::lock_guard<std::mutex> g(queueMutex);
    return 1;
}

int AudioPlayCtrl::playIfIdle(const char* path)
{
    if (quitFlag.load()) return 0;
    if (!path) return 1;
    std::unique_lock<std::mutex> g(queueMutex, std::try_to_lock);
    if (!g.owns_lock() || !queue.empty()) return 1;  // dropped: a click never waits
    queue.push_back(path);
    playing.store(true);
    waiting.store(false);
    wake.notify_one();
    return 1;
}

int AudioPlayCtrl::playQueued(const char* path)
{
    if (quitFlag.load()) return 0;
    return playAlways(path);
}

int AudioPlayCtrl::playAlways(const char* path)
{
    if (!path) return 1;
    std::lock_guard<std::mutex> g(queueMutex);
    queue.push_back(path);
    playing.store(true);
    wake.notify_one();
    return 1;
}

void AudioPlayCtrl::quit()
{
    quitFlag.store(true);
    wake.notify_one();
}

void AudioPlayCtrl::play(const std::string& path)
{
    bool loud = path.find(kLoudPrompt) != std::string::npos;
    bool ldws = !loud && path.find(kLdwsSound) != std::string::npos;
    if (loud) setSpeakerVolume(5);
    else if (ldws) setSpeakerVolume((unsigned)ldwsVolume.load());
    board_run(playerCommand(path));
    // The volume is read after the sound, so a level set meanwhile takes effect here.
    if (loud || ldws) setSpeakerVolume((unsigned)volume.load());
}

void AudioPlayCtrl::threadMain()
{
    std::unique_lock<std::mutex> lk(queueMutex);
    while (!ending) {
        waiting.store(true);
        // A timeout or an early wake-up does no harm: with an empty queue the round just ends.
        if (queue.empty()) wake.wait_for(lk, std::chrono::seconds(5));
        playing.store(true);
        while (!queue.empty() && !ending) {
            std::string path = queue.front();
            queue.pop_front();
            lk.unlock();
            if (!path.empty()) play(path);
            lk.lock();
        }
        // Cleared with the mutex held, so it cannot overwrite the true of a request queued at the
        // same moment.
        playing.store(false);
    }
}
