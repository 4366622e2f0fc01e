// The board clock. On the simulated board setting the time moves an
// offset kept in the board root; the host's clock is never changed.
#pragma once

#include <sys/time.h>
#include <ctime>

time_t board_time(time_t* out = nullptr);
int board_gettimeofday(struct timeval* tv);
// Sets the wall clock to t (stime/settimeofday on the board). Returns 0 or -1.
int board_settime(time_t t);
