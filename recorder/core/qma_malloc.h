// Tracked allocator: every long-lived block of the recorder carries its
// allocating source position, guard words, and shows up in the exit report.
#pragma once

#include <cstddef>
#include <cstdio>

void* qma_malloc_alloc(size_t size, const char* file, int line);
void qma_malloc_free(void* block, const char* file, int line);
void* qma_malloc_realloc(void* block, size_t size, const char* file, int line);
// Exit report (runs as a destructor of the program); prints to stdout.
void qma_malloc_report();
// The same report without releasing the blocks still live: for an exit
// while threads that may use them still run.
void qma_malloc_print_report();
// The allocator's own log file (nothing on the running paths uses it).
int qma_malloc_log_open(const char* path);
void qma_malloc_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define QMA_ALLOC(n) qma_malloc_alloc((n), __FILE__, __LINE__)
#define QMA_FREE(p) qma_malloc_free((p), __FILE__, __LINE__)

// Counters, for tests.
struct qma_malloc_stats {
    int tries, successes, free_tries, free_successes, errors, live;
};
qma_malloc_stats qma_malloc_get_stats();
