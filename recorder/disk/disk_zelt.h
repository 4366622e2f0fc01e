// Card and file manager: the folder tree on /mnt/SD0, names of new
// recordings, the rename of a closed recording to its final tag, quotas
// per folder with deletion of the oldest files, and the start-up
// recovery of recordings a power loss left open ("disk/disk.zelt.c").
//
// Paths given to and returned by these functions are logical board
// paths ("/mnt/SD0/Driving/..."); file access resolves them through the
// board seam.
#pragma once

#include <cstdint>
#include <pthread.h>

enum {
    DISK_FOLDER_DRIVING = 0,
    DISK_FOLDER_EVENT = 1,
    DISK_FOLDER_PARKING = 2,
    DISK_FOLDER_KEEPING = 3,
    DISK_FOLDER_IMAGES = 4,
    DISK_FOLDERS = 5,
};

// Kinds of a new file name.
enum { DISK_NAME_NORMAL = 0, DISK_NAME_EVENT = 1, DISK_NAME_MOTION = 2, DISK_NAME_IMAGE = 3 };

constexpr int DISK_NAME_LEN = 128;
constexpr int DISK_NODE_RECORDS = 20;
constexpr uint64_t DISK_RESERVE_BYTES = 209715200;  // kept free on the card
constexpr uint64_t DISK_SMALL_FILE_BYTES = 102400;  // closed recordings below this are deleted
constexpr uint64_t DISK_NO_QUOTA = UINT64_MAX;      // folder without a share: never trimmed by quota
extern const char* const DISK_NAME_PATTERN;

struct disk_file_record {
    char path[DISK_NAME_LEN];
    uint64_t size;
};

// A node holds up to 20 records, oldest first; records leave from the
// front of the oldest node and join at the back of the newest.
struct disk_node {
    disk_node* next;
    char dir[DISK_NAME_LEN];
    int first, count;
    disk_file_record rec[DISK_NODE_RECORDS];
};

struct disk_folder {
    disk_node* head;  // oldest
    disk_node* tail;  // newest
    uint64_t usage;   // bytes of the listed files
    uint64_t quota;
};

struct DvrFileman {
    disk_folder folder[DISK_FOLDERS];  // Driving, Event, Parking, Keeping, Images
    char base[DISK_NAME_LEN];
    uint64_t card_bytes;
    uint64_t free_bytes;  // available minus the reserve
    uint64_t record_space;
    uint64_t keep_bytes;
    int32_t ratio[DISK_FOLDERS];
    pthread_mutex_t mutex;  // guards every list and usage
    int32_t channels;
    int32_t ready;  // 1 once the quotas stand on a complete scan
};

extern "C" {

extern DvrFileman* pDvrFileman;
// Pause after a paced quota deletion (5000 ms; tests lower it).
extern int disk_delete_pace_ms;

int vx_disk_manage_init(const char* base, int channels);
// Frees the file manager (tests and shutdown).
void vx_disk_manage_deinit(void);

// New names: write the name into buffer (128 bytes) and send the
// file-created code (2049, 2053, 2051, 2055) to MBOX_UI. Return 1, or 0
// when no name could be made.
int make_normal_file_name(char* buffer);
int make_event_file_name(char* buffer);
int make_motion_file_name(char* buffer);
int make_image_file_name(char* buffer);
// The same name without the message, for a writer that reports the file
// only once it has been created; disk_send_file_created sends the code.
int disk_make_record_name(int kind, char* buffer, int size);
int disk_send_file_created(int kind);
int make_time_stamp(char* buffer, int size);

// Closed recordings: delete (small or discarded) or rename to the final
// tag and list; then send 2050, 2054, 2052 (2056 for images).
int vx_file_created_normal(const char* path, int discard);
int vx_file_created_event(const char* path);
int vx_file_created_motion(const char* path);
int vx_file_created_image(const char* path);

int set_memory_ratio(int preset);
int read_sd_partition(char* buffer);
int disk_manage(void);
void disk_apply_memory_ratio(void);
void disk_update_keep_size(void);
int disk_recover_folder(const char* base, const char* folder);
int DiskRecoveryAVI2RebuildIndex(const char* directory, const char* name);
int is_sd_readonly(void);
int vx_run_dosfs_fsck(void);
void disk_release_lists(void);

uint64_t get_folder_size(const char* base, const char* folder, const char* pattern);
int disk_add_file(disk_folder* list, const char* directory, const char* path, uint64_t size, int per_node,
                  int new_node);
uint64_t disk_delete_oldest(disk_folder* list);
int disk_check_quota(disk_folder* list, int force);
uint64_t disk_scan_folder(disk_folder* list, const char* base, const char* folder, int kind);
const char* disk_new_file_dir(disk_folder* list, const char* base, const char* folder);
int disk_send_message(int mailbox, int code, int value);
int file_exists(const char* path);
int is_small_file(uint64_t size);
int find_tag(const char* text, const char* tag);
int match_pattern(const char* pattern, const char* text);
// Renames without ever replacing a file: on a clash the time stamp of the
// new name moves on by a second. The final name goes to out (128 bytes).
int disk_rename_no_replace(const char* from, const char* to, char* out);
// Number of files listed in a folder (tests, diagnostics).
int disk_list_count(int folder);

}  // extern "C"
