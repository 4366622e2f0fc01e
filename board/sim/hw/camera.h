// Synthetic camera of the simulated board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

class SimCamera {
public:
    SimCamera(int width, int height, int seed);
    int width() const { return w_; }
    int height() const { return h_; }
    size_t frame_size() const;  // I420 bytes
    // Renders picture number `frame` taken at t_sec (seconds of the day
    // are printed) for a stream running at fps.
    // The car's sideways offset comes from the car process's shared state.
    void render(uint8_t* out, uint64_t frame, double t_sec, int fps) const;
    // The same picture with the car lateral_mm right of its lane centre.
    void render_at(uint8_t* out, uint64_t frame, double t_sec, int fps, int lateral_mm) const;

private:
    void draw_text(uint8_t* y, const char* text, int x, int yy, int scale) const;
    int w_, h_, seed_;
    int horizon_;
    std::vector<uint8_t> bg_;
};
