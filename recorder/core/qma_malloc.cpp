/*
 * Hands out zeroed heap blocks, each with a marker word before it and its own header address
 * behind it, and records them in one circular list guarded by g_lock. Allocation completes the
 * block and its record first and links them last; freeing searches the list for the pointer,
 * checks both guards, unlinks and then releases. A pointer that is not on the list, or whose
 * guards are damaged, is logged and counted but not freed. The exit report walks the same list,
 * then releases what is left and empties it.
 */
#include "core/qma_malloc.h"

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr uint32_t kHeaderValue = 0xCAFEBABE;
// The header word sits in the last 4 bytes of a 16-byte prefix, so the
// caller's block keeps malloc's 16-byte alignment.
constexpr size_t kPrefix = 16;
// Room for the address of the block's header word, which qma_malloc_free compares to notice writes
// past the end.
constexpr size_t kFooter = sizeof(uintptr_t);

struct Item {
    Item* next;
    Item* prev;
    int id;
    int size;
    unsigned char* block;
    char* file;
    int line;
};

// The list head is a sentinel: an empty list points at itself, so linking and unlinking need no
// null checks and a walk stops on reaching &g_list.
Item g_list = {&g_list, &g_list, 0, 0, nullptr, nullptr, 0};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
int g_tries, g_successes, g_free_tries, g_free_successes, g_errors;
FILE* g_log;

unsigned char* raw_of(unsigned char* block) { return block - kPrefix; }
uint32_t* header_of(unsigned char* block) { return (uint32_t*)(block - sizeof(uint32_t)); }

// Copied with memcpy because block + size is only a multiple of 4 and so may be misaligned for a
// uintptr_t.
uintptr_t read_footer(const Item* it)
{
    uintptr_t v;
    memcpy(&v, it->block + it->size, sizeof v);
    return v;
}

// The item must be off the list, or on a list that is about to be reset. What malloc returned is
// the start of the prefix, so that address goes to free, not the caller's.
void release(Item* it)
{
    free(raw_of(it->block));
    free(it->file);
    free(it);
}

}  // namespace

void* qma_malloc_alloc(size_t size, const char* file, int line)
{
    // Rounds up to a multiple of 4: 10 becomes 12, 12 stays 12. The footer starts right after
    // these bytes, and item->size keeps the rounded value so that read_footer finds it.
    size_t s = (size + 3) & ~(size_t)3;
    unsigned char* raw = (unsigned char*)malloc(kPrefix + s + kFooter);
    if (!raw) {
        printf("[%s:%d]memory allocation is fail : %d\n", file, line, (int)(size + 8));
        assert(raw != ((void*)0) && "ptr != ((void *)0)");
        abort();
    }
    Item* item = (Item*)malloc(sizeof(Item));
    if (!item) {
        printf("[%s:%d]memory allocation is fail\n", "qma_malloc.c", __LINE__);
        assert(item != ((void*)0) && "item != ((void *)0)");
        abort();
    }
    item->file = strdup(file ? file : "?");
    if (!item->file) {
        printf("[%s:%d]memory allocation is fail\n", "qma_malloc.c", __LINE__);
        assert(item->file != ((void*)0) && "item->file != ((void *)0)");
        abort();
    }
    item->id = __atomic_fetch_add(&g_successes, 1, __ATOMIC_RELAXED);
    item->size = (int)s;
    item->block = raw + kPrefix;
    item->line = line;
    __atomic_fetch_add(&g_tries, 1, __ATOMIC_RELAXED);

    *header_of(item->block) = kHeaderValue;
    uintptr_t footer = (uintptr_t)header_of(item->block);
    memcpy(item->block + s, &footer, sizeof footer);

    // Linked only when block and record are complete, since another thread may walk to the item as
    // soon as the lock is released.
    pthread_mutex_lock(&g_lock);
    item->prev = g_list.prev;
    item->next = &g_list;
    g_list.prev->next = item;
    g_list.prev = item;
    pthread_mutex_unlock(&g_lock);

    memset(item->block, 0, s);
    return item->block;
}

void qma_malloc_free(void* p, const char* file, int line)
{
    __atomic_fetch_add(&g_free_tries, 1, __ATOMIC_RELAXED);
    pthread_mutex_lock(&g_lock);
    Item* found = nullptr;
    // Searches from the newest block. p is only compared here, so a null or foreign pointer
    // reaches the error branch below without being dereferenced.
    for (Item* it = g_list.prev; it != &g_list; it = it->prev)
        if (it->block == p) {
            found = it;
            break;
        }
    bool valid = false;
    if (found) {
        uint32_t h = *header_of(found->block);
        uintptr_t f = read_footer(found);
        valid = true;
        if (h != kHeaderValue) {
            printf("Error. Invalid malloc header value = %x\n", h);
            valid = false;
        } else if (f != (uintptr_t)header_of(found->block)) {
            printf("ERROR. Not equal with allocated pointer and footer pointer value.\n");
            printf("(unsigned int)(ptr-sizeof(header)) =%lx, *(unsigned int *)((unsigned char *)ptr + item->size )=%lx\n",
                   (unsigned long)(uintptr_t)header_of(found->block), (unsigned long)f);
            valid = false;
        }
    }
    // A block with a damaged guard stays linked, so the exit report still lists it as unfreed.
    if (!valid) {
        pthread_mutex_unlock(&g_lock);
        printf("FREE -> [%s:%d] %p is not valid pointer : (SIGSEG)\n", file, line, p);
        __atomic_fetch_add(&g_errors, 1, __ATOMIC_RELAXED);
        return;
    }
    found->prev->next = found->next;
    found->next->prev = found->prev;
    pthread_mutex_unlock(&g_lock);
    // Once unlinked, no other thread can find the item, so it can be released outside the lock.
    release(found);
    __atomic_fetch_add(&g_free_successes, 1, __ATOMIC_RELAXED);
}

void* qma_malloc_realloc(void* block, size_t size, const char* file, int line)
{
    if (block) qma_malloc_free(block, file, line);
    return qma_malloc_alloc(size, file, line);
}

qma_malloc_stats qma_malloc_get_stats()
{
    qma_malloc_stats s = {g_tries, g_successes, g_free_tries, g_free_successes, g_errors, 0};
    pthread_mutex_lock(&g_lock);
    for (Item* it = g_list.next; it != &g_list; it = it->next) s.live++;
    pthread_mutex_unlock(&g_lock);
    return s;
}

namespace {
// Lists the live blocks and the statistics; the caller holds the lock.
void print_report()
{
    int live = 0;
    for (Item* it = g_list.next; it != &g_list; it = it->next) live++;
    if (live > 0) {
        printf("MALLOC : %d allocation is not freed...\n", live);
        printf("\n==========  MALLOC MEMORY LEAKS  ==========\n");
        for (Item* it = g_list.prev; it != &g_list; it = it->prev) {
            printf("QMA_MALLOC : Unfreed %p(%5d Bytes) allocated at %s:%d\n", (void*)it->block, it->size,
                   it->file, it->line);
            // A block still live counts as an error, and the statistics are printed afterwards:
            // two rejected frees and three live blocks show as 5.
            g_errors++;
        }
        printf("===========================================\n");
    }
    printf("\n=========== MALLOC  STATISTICS ===========\n");
    printf(" Allocation : [%5d Success / %5d Try]\n", g_successes, g_tries);
    printf(" Free       : [%5d Success / %5d Try]\n", g_free_successes, g_free_tries);
    printf(" Errors     : [              %5d Times]\n", g_errors);
    printf("==========================================\n");
}
}  // namespace

void qma_malloc_print_report()
{
    if (g_tries == 0) return;
    pthread_mutex_lock(&g_lock);
    print_report();
    pthread_mutex_unlock(&g_lock);
    fflush(stdout);
}

void qma_malloc_report()
{
    if (g_tries == 0) return;
    pthread_mutex_lock(&g_lock);
    print_report();
    for (Item* it = g_list.next; it != &g_list;) {
        // Read before release frees the item that holds the link.
        Item* next = it->next;
        release(it);
        it = next;
    }
    g_list.next = g_list.prev = &g_list;
    pthread_mutex_unlock(&g_lock);
    if (g_log) {
        fclose(g_log);
        g_log = nullptr;
    }
    fflush(stdout);
}

__attribute__((destructor)) static void qma_malloc_at_exit() { qma_malloc_report(); }

int qma_malloc_log_open(const char* path)
{
    g_log = fopen(path, "w+");
    return g_log ? 1 : 0;
}

void qma_malloc_log(const char* fmt, ...)
{
    if (!g_log) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
}
