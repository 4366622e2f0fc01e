// The encoder's channels: one thread per main stream, camera -> x264 ->
// the output ring.
#pragma once

namespace simhw {

// Starts the two channel threads once (idle until their stream runs).
void encoders_ensure();
// Stops and joins them.
void encoders_stop();

}  // namespace simhw
