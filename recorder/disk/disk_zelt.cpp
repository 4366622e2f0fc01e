// Card and file manager ("disk/disk.zelt.c").
#include "disk/disk_zelt.h"

#include "board.h"
#include "clock.h"
#include "core/config.h"
#include "core/qma_malloc.h"
#include "container/aviio.h"
#include "core/debug.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "core/devinfo.h"
#include "core/state.h"
#include "encoder/data_queue.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <mutex>
#include <regex.h>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SRC "disk/disk.zelt.c"
#define GREEN "\033[1;32m"
#define NOCOLOR "\33[0m"

// Form of the recorder's file names, for example 20240131-235959_NOR_D2.avi: time stamp,
// three-letter tag, a letter with a digit, and a three-character extension. match_pattern compiles
// it with REG_ICASE, so a lower-case extension matches too.
const char* const DISK_NAME_PATTERN = "^[0-9]{8}+-[0-9]{6}+_[A-Z]{3}+_[A-Z]{1}[0-9]{1}.[A-Z]{2}[A-Z0-9]{1}$";

DvrFileman* pDvrFileman;
// Pause after a paced deletion, so that trimming spreads out over time; zero or less switches it
// off. The forced trim at start-up does not use it.
int disk_delete_pace_ms = 5000;

namespace {

constexpr const char* kBase = "/mnt/SD0";
constexpr int kModeParking = 0x20000000;
constexpr int kStampLen = 15;       // YYYYMMDD-hhmmss
constexpr int kStampRetries = 120;  // seconds a clashing name may move on

// Indexed by the DISK_FOLDER_ values, so the order of the names must follow theirs.
const char* const kFolderNames[DISK_FOLDERS] = {"Driving", "Event", "Parking", "Keeping", "Images"};

// What sets one kind of file apart. A recording carries temp_tag while it is written and gets
// final_tag when it is closed or recovered; images use one tag for both and are not renamed. The
// two tags must be equally long, because replace_tag overwrites in place.
struct NameKind {
    int folder;
    const char* temp_tag;
    const char* final_tag;
    int created_code;
    int closed_code;
};
// Indexed by DISK_NAME_*.
const NameKind kKinds[] = {
    {DISK_FOLDER_DRIVING, "NNN", "NOR", MSG_UI_REC_NOR, MSG_UI_REC_NOREND},
    {DISK_FOLDER_EVENT, "EEE", "EVT", MSG_UI_REC_EVT, MSG_UI_REC_EVTEND},
    {DISK_FOLDER_PARKING, "MMM", "MOT", MSG_UI_REC_MOT, MSG_UI_REC_MOTEND},
    {DISK_FOLDER_IMAGES, "IMG", "IMG", MSG_UI_REC_CAP, MSG_UI_REC_CAPEND},
};

// Recording folders in the order of the quota turn.
const int kQuotaOrder[] = {DISK_FOLDER_DRIVING, DISK_FOLDER_PARKING, DISK_FOLDER_EVENT, DISK_FOLDER_IMAGES};

// Temporary and final tags of the recovery, in the order they are tried.
const struct {
    const char* temp;
    const char* final;
} kRecoverTags[] = {{"EEE", "EVT"}, {"MMM", "MOT"}, {"NNN", "NOR"}};

// Set at the first report and not cleared again, so the user interface hears of a read-only card
// once per run.
std::atomic<bool> g_readonly_reported;
// Keeps disk_manage from repeating its log line each turn while the card is below its reserve and
// nothing may be deleted; a deletion or regained space clears it.
std::atomic<bool> g_reserve_stuck;

// A failure spell of the card: create and write failures with no write
// reaching the card in between. The second one tells the user interface
// (the memory error), once per spell.
constexpr int kFailuresReported = 2;
std::atomic<int> g_card_failures;

// Listener that avi_set_io_listener registers. The test is for equality, so the second failure in
// a row sends the message and the third and later ones stay silent. A success sets the count back
// to 0 and logs the recovery only if the message had gone out.
void card_io_result(int ok, int err)
{
    if (ok) {
        if (g_card_failures.exchange(0) >= kFailuresReported)
            printf("%s:%d >> card takes writes again\n", SRC, __LINE__);
        return;
    }
    if (g_card_failures.fetch_add(1) + 1 == kFailuresReported) {
        printf("%s:%d >> card refuses writes (%s): memory error\n", SRC, __LINE__, strerror(err));
        disk_send_message(MBOX_UI, MSG_UI_DISK_READONLY, 0);
    }
}

// Sizes are unsigned, so a plain 3 - 5 would wrap to a huge number and make a folder look far over
// its quota; here it gives 0.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Turns a logical path into the board's real one. Callers treat an empty result as failure and
// must test it before a system call.
std::string resolve(const std::string& logical)
{
    std::string out;
    board_resolve(logical, &out);
    return out;
}

// The entries of a logical folder in name order (scandir's contract: the
// caller frees them); -1 when the folder cannot be read.
int scan_folder(const char* dir, struct dirent*** names)
{
    std::string real = resolve(dir);
    return real.empty() ? -1 : scandir(real.c_str(), names, nullptr, alphasort);
}

bool stat_logical(const char* path, struct stat* st)
{
    std::string real = resolve(path);
    return !real.empty() && stat(real.c_str(), st) == 0;
}

bool unlink_logical(const char* path)
{
    std::string real = resolve(path);
    if (real.empty()) return false;
    // A file that is already gone counts as removed. Other errors are printed and retried, three
    // attempts in all.
    for (int i = 0; i < 3; ++i) {
        if (unlink(real.c_str()) == 0 || errno == ENOENT) return true;
        perror("[ERROR] unlink ");
    }
    return false;
}

void run_sync() { run_command({"/bin/sync"}); }

const char* base_of_manager() { return pDvrFileman && pDvrFileman->base[0] ? pDvrFileman->base : kBase; }

// Locks the manager mutex when the manager exists; the mutex is set up
// before anything else in the record, so it is always valid.
struct ManagerLock {
    // Remembers whether the constructor took the lock. The mutex has default attributes and is not
    // recursive, so code holding a ManagerLock must not call a function that takes one, such as
    // disk_new_file_dir, disk_check_quota or disk_apply_memory_ratio.
    bool held = false;
    ManagerLock()
    {
        if (pDvrFileman) {
            pthread_mutex_lock(&pDvrFileman->mutex);
            held = true;
        }
    }
    ~ManagerLock()
    {
        if (held) pthread_mutex_unlock(&pDvrFileman->mutex);
    }
};

regex_t* name_regex()
{
    // Compiled on first use and kept for the life of the process; call_once lets several threads
    // arrive together. If compiling failed the result is null and match_pattern reports no match.
    static regex_t re;
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] { ok = regcomp(&re, DISK_NAME_PATTERN, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0; });
    return ok ? &re : nullptr;
}

const char* basename_of(const char* path)
{
    const char* s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Moves the YYYYMMDD-hhmmss stamp at the start of name on by one second.
bool advance_stamp(char* name)
{
    // 20241231-235959 becomes 20250101-000000, with timegm carrying the overflow through all
    // fields. On false the name is unchanged.
    struct tm tm = {};
    if (strlen(name) < (size_t)kStampLen || name[8] != '-') return false;
    if (sscanf(name, "%4d%2d%2d-%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm) + 1;  // plain field arithmetic: no time zone can move it
    struct tm n;
    gmtime_r(&t, &n);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", n.tm_year + 1900, n.tm_mon + 1, n.tm_mday,
             n.tm_hour, n.tm_min, n.tm_sec);
    // A year beyond 9999 would make the stamp longer than the space it has in the name.
    if (strlen(stamp) != (size_t)kStampLen) return false;
    // Copies no terminator, so the tag and extension behind the stamp survive.
    memcpy(name, stamp, kStampLen);
    return true;
}

// Replaces the first tag in path (same length) into out.
bool replace_tag(const char* path, const char* tag, const char* with, char* out, size_t size)
{
    // Finds the tag anywhere in the path, not just in the file name, and takes the first place.
    // Fails without touching out when the tag is missing or the path with its terminator does not
    // fit.
    const char* p = strstr(path, tag);
    if (!p || strlen(path) >= size) return false;
    snprintf(out, size, "%s", path);
    memcpy(out + (p - path), with, strlen(with));
    return true;
}

int rename_raw(const std::string& from, const std::string& to)
{
#ifdef SYS_renameat2
    long r = syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */);
    if (r == 0) return 0;
    // ENOSYS means the kernel lacks the call and EINVAL that the flag is not supported there; both
    // go on to the check below. Other errors, EEXIST among them, return with errno intact, which
    // disk_rename_no_replace depends on.
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // Kernels without the flag: this folder has one writer, so a check
    // right before the rename is enough.
    if (access(to.c_str(), F_OK) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from.c_str(), to.c_str());
}

disk_folder* folder_of(int folder) { return pDvrFileman ? &pDvrFileman->folder[folder] : nullptr; }

void compute_quotas(DvrFileman* p)
{
    for (int f : kQuotaOrder) {
        // Dividing by 100 before multiplying keeps the product within 64 bits: a share of 57 on
        // 10,000,000,000 bytes gives 57 * 100,000,000 = 5,700,000,000. Keeping is not in
        // kQuotaOrder, so it stays at the DISK_NO_QUOTA set at start-up.
        int r = p->ratio[f];
        // A folder without a share (the defaults give Parking none) is
        // never trimmed by quota; the reserve still keeps the card from filling.
        if (r <= 0 || r > 100) p->folder[f].quota = DISK_NO_QUOTA;
        else p->folder[f].quota = (uint64_t)r * (p->record_space / 100);
    }
}

void report_readonly()
{
    if (!g_readonly_reported.exchange(true)) {
        printf("%s:%d >> card is read-only\n", SRC, __LINE__);
        disk_send_message(MBOX_UI, MSG_UI_DISK_READONLY, 0);
    }
}

// The file manager's view of free space: available bytes of the card.
bool card_space(const char* base, uint64_t* total, uint64_t* avail)
{
    // Block size and counts are widened to 64 bits before multiplying. f_bavail counts what an
    // unprivileged process may still use. On failure neither output is written.
    struct statfs st;
    std::string real = resolve(base);
    if (real.empty() || statfs(real.c_str(), &st) != 0) return false;
    *total = (uint64_t)st.f_bsize * st.f_blocks;
    *avail = (uint64_t)st.f_bsize * st.f_bavail;
    return true;
}

void free_list(disk_folder* list)
{
    disk_node* n = list->head;
    while (n) {
        // Read before the node is freed. The quota of the list is left alone; only nodes and usage
        // go.
        disk_node* next = n->next;
        QMA_FREE(n);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->usage = 0;
}

}  // namespace

extern "C" {

// Returns 1 whatever msgq_post reports. A send error is logged with the position of this function,
// not of its caller.
int disk_send_message(int mailbox, int code, int value)
{
    msgq_post(mailbox, code, value, SRC, __LINE__);
    return 1;
}

int file_exists(const char* path)
{
    struct stat st;
    return path && stat_logical(path, &st) ? 1 : 0;
}

int is_small_file(uint64_t size) { return size < DISK_SMALL_FILE_BYTES ? 1 : 0; }

int find_tag(const char* text, const char* tag)
{
    // Returns a position counted from 1 so that 0 can mean not found: "NOR" in "abcNOR" gives 4.
    if (!text || !tag) return 0;
    const char* p = strstr(text, tag);
    return p ? (int)(p - text) + 1 : 0;
}

int match_pattern(const char* pattern, const char* text)
{
    if (!pattern || !text) return 0;
    // The usual pattern is recognised by its text and uses the regex compiled once; any other is
    // compiled and freed on each call. A null argument or an invalid pattern counts as no match.
    if (strcmp(pattern, DISK_NAME_PATTERN) == 0) {
        regex_t* re = name_regex();
        return re && regexec(re, text, 0, nullptr, 0) == 0 ? 1 : 0;
    }
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) return 0;
    int m = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return m;
}

int make_time_stamp(char* buffer, int size)
{
    // The stamp is 15 characters plus its terminator. It shows local time, taken from the board
    // clock.
    if (!buffer || size < 16) return 0;
    time_t t = board_time();
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(buffer, (size_t)size, "%4d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return 1;
}

// Moves a file without ever replacing another. If the target name is taken, its stamp goes on one
// second at a time: with 20240131-120000_NOR_D2.avi present, 20240131-120001_NOR_D2.avi is tried
// next, up to kStampRetries names. out, which needs DISK_NAME_LEN bytes, receives the name
// actually used, so callers must list that one and not the one they asked for. On -1, errno tells
// why.
int disk_rename_no_replace(const char* from, const char* to, char* out)
{
    char name[DISK_NAME_LEN];
    if (!from || !to || strlen(to) >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    snprintf(name, sizeof name, "%s", to);
    std::string real_from = resolve(from);
    if (real_from.empty()) {
        errno = EACCES;
        return -1;
    }
    // Points into name, so advancing the stamp changes the path that the next attempt resolves.
    char* base = (char*)basename_of(name);
    for (int i = 0; i < kStampRetries; ++i) {
        std::string real_to = resolve(name);
        if (real_to.empty()) {
            errno = EACCES;
            return -1;
        }
        if (rename_raw(real_from, real_to) == 0) {
            if (out) snprintf(out, DISK_NAME_LEN, "%s", name);
            return 0;
        }
        // Only a taken name is worth another stamp; other errors would come back for each one.
        if (errno != EEXIST && errno != ENOTEMPTY) return -1;
        if (!advance_stamp(base)) return -1;
    }
    errno = EEXIST;
    return -1;
}

const char* disk_new_file_dir(disk_folder* list, const char* base, const char* folder)
{
    // One buffer per thread: the returned text holds until the same thread calls again.
    static thread_local char dir[DISK_NAME_LEN];
    snprintf(dir, sizeof dir, "%s/%s", base, folder);
    if (!list) return dir;
    ManagerLock lock;
    // Makes sure the newest node has room before a recording starts, so the file normally finds
    // its place when file_closed lists it. Without memory for a node the directory is still
    // returned and the recording can go ahead.
    if (!list->tail || list->tail->count >= DISK_NODE_RECORDS) {
        disk_node* n = (disk_node*)QMA_ALLOC(sizeof(disk_node));
        if (!n) return dir;
        memset(n, 0, sizeof *n);
        snprintf(n->dir, sizeof n->dir, "%s", dir);
        if (list->tail) list->tail->next = n;
        else list->head = n;
        list->tail = n;
    }
    // Copied out under the lock, because the disk thread may free nodes once it is released.
    snprintf(dir, sizeof dir, "%s", list->tail->dir);
    return dir;
}

int disk_make_record_name(int kind, char* buffer, int size)
{
    if (!buffer || size <= 0 || kind < 0 || kind > DISK_NAME_IMAGE) return 0;
    // Leaves an empty string for the failures that follow, so no stale name is mistaken for a new
    // one.
    buffer[0] = '\0';
    const NameKind& k = kKinds[kind];
    // Two channels when the camera check answers yes; the number becomes the digit in the name and
    // is noted in the manager.
    int channels = read_camera_check() ? 2 : 1;
    if (pDvrFileman) pDvrFileman->channels = channels;
    const char* dir = disk_new_file_dir(folder_of(k.folder), base_of_manager(), kFolderNames[k.folder]);
    char stamp[32];
    if (!make_time_stamp(stamp, sizeof stamp)) return 0;
    // C marks images and P motion recordings. Normal and event recordings get P while the parking
    // bit of the system mode is set and D otherwise.
    char letter = 'C';
    if (kind == DISK_NAME_MOTION) letter = 'P';
    else if (kind != DISK_NAME_IMAGE) letter = (system_mode_now() & kModeParking) ? 'P' : 'D';
    const char* ext = kind == DISK_NAME_IMAGE ? "jpg" : "avi";
    for (int i = 0; i < kStampRetries; ++i) {
        char name[DISK_NAME_LEN], final_name[DISK_NAME_LEN];
        int n = snprintf(name, sizeof name, "%s/%s_%s_%c%d.%s", dir, stamp, k.temp_tag, letter, channels, ext);
        // The name must fit both the local array and the caller's buffer. The final name is
        // equally long, so it fits as well.
        if (n < 0 || n >= (int)sizeof name || n >= size) return 0;
        // The final name is checked too, because the file will be renamed to it on closing. A
        // second normal recording at 12:00:00 thus becomes 20240131-120001_NNN_D1.avi even if the
        // first already ends in NOR.
        replace_tag(name, k.temp_tag, k.final_tag, final_name, sizeof final_name);
        // A stamp already on the card (clock set back, two files in one
        // second) moves on so no recording is ever overwritten.
        if (!file_exists(name) && !file_exists(final_name)) {
            snprintf(buffer, (size_t)size, "%s", name);
            return 1;
        }
        if (!advance_stamp(stamp)) return 0;
    }
    return 0;
}

int disk_send_file_created(int kind)
{
    if (kind < 0 || kind > DISK_NAME_IMAGE) return 0;
    return disk_send_message(MBOX_UI, kKinds[kind].created_code, 0);
}

// buffer must hold DISK_NAME_LEN bytes. The user interface is told once a name is found, which is
// before the file exists on the card.
static int make_and_report(int kind, char* buffer)
{
    if (!disk_make_record_name(kind, buffer, DISK_NAME_LEN)) return 0;
    disk_send_file_created(kind);
    return 1;
}

int make_normal_file_name(char* buffer) { return make_and_report(DISK_NAME_NORMAL, buffer); }
int make_event_file_name(char* buffer) { return make_and_report(DISK_NAME_EVENT, buffer); }
int make_motion_file_name(char* buffer) { return make_and_report(DISK_NAME_MOTION, buffer); }
int make_image_file_name(char* buffer) { return make_and_report(DISK_NAME_IMAGE, buffer); }

// Appends one record at the tail, so the list stays in order of arrival, which disk_delete_oldest
// takes as age. The caller holds the manager lock and adds the size to usage itself; this function
// leaves usage alone. A new node is made when the tail is full or new_node asks for it.
int disk_add_file(disk_folder* list, const char* directory, const char* path, uint64_t size, int per_node,
                  int new_node)
{
    if (!list || !path) return 0;
    // A path that does not fit is refused rather than cut, since the deletion later unlinks
    // exactly what is stored here.
    if (strlen(path) >= DISK_NAME_LEN) return 0;
    if (per_node <= 0 || per_node > DISK_NODE_RECORDS) per_node = DISK_NODE_RECORDS;
    disk_node* n = list->tail;
    if (!n || n->count >= per_node || new_node) {
        n = (disk_node*)QMA_ALLOC(sizeof(disk_node));
        if (!n) return 0;
        memset(n, 0, sizeof *n);
        snprintf(n->dir, sizeof n->dir, "%s", directory ? directory : "");
        if (list->tail) list->tail->next = n;
        else list->head = n;
        list->tail = n;
    }
    disk_file_record& r = n->rec[n->count++];
    snprintf(r.path, sizeof r.path, "%s", path);
    r.size = size;
    return 1;
}

// A node is dropped once every record has left it, unless it is the
// newest node and still has room for the next file.
static bool node_spent(const disk_folder* list, const disk_node* n)
{
    // first counts the records that have left and count those ever added, so the node holds
    // nothing once they meet. Slots are not used again, which is why a full tail can go as well.
    return n->first >= n->count && !(n == list->tail && n->count < DISK_NODE_RECORDS);
}

static void drop_head(disk_folder* list)
{
    disk_node* n = list->head;
    list->head = n->next;
    // Removing the last node must clear the tail too, or the next file would be added to freed
    // memory.
    if (list->tail == n) list->tail = nullptr;
    QMA_FREE(n);
}

// Takes the oldest record off the list and its file off the card; the caller holds the manager
// lock and lowers usage by the result. The recorded size is returned even if the file had already
// vanished, so usage keeps matching the list. An empty list returns 0, and so does a record of
// size 0.
uint64_t disk_delete_oldest(disk_folder* list)
{
    if (!list) return 0;
    while (list->head && node_spent(list, list->head)) drop_head(list);
    disk_node* n = list->head;
    if (!n || n->first >= n->count) return 0;
    disk_file_record& r = n->rec[n->first++];
    if (file_exists(r.path) && unlink_logical(r.path)) printf("[FILE  Removed] %s\n", r.path);
    // Read before drop_head, which may free the node that r refers to.
    uint64_t freed = r.size;
    if (node_spent(list, n)) drop_head(list);
    return freed;
}

static bool list_empty(const disk_folder* list)
{
    for (const disk_node* n = list->head; n; n = n->next)
        if (n->first < n->count) return false;
    return true;
}

int disk_list_count(int folder)
{
    if (!pDvrFileman || folder < 0 || folder >= DISK_FOLDERS) return 0;
    ManagerLock lock;
    int c = 0;
    for (const disk_node* n = pDvrFileman->folder[folder].head; n; n = n->next) c += n->count - n->first;
    return c;
}

// Brings a folder back to its quota. With files of 20 bytes, usage 130 and quota 100, a forced
// call deletes two files, 130 to 110 to 90; an unforced one deletes one file, pauses and returns,
// leaving the rest to the next turn. The caller must not hold the manager lock.
int disk_check_quota(disk_folder* list, int force)
{
    if (!list) return 1;
    for (;;) {
        uint64_t freed = 0;
        {
            ManagerLock lock;
            if (list->usage <= list->quota) return 1;
            // Without this exit the loop would not end: deleting from an empty list frees 0 bytes,
            // so usage would stay above the quota.
            if (list_empty(list)) {
                list->usage = 0;  // nothing listed, nothing counted
                return 1;
            }
            freed = disk_delete_oldest(list);
            list->usage = sat_sub(list->usage, freed);
        }
        // A record of size 0 does not count as the turn's deletion, so the loop goes on to the
        // next one.
        if (!force && freed) {
            // The pause comes after the lock's block has ended, so recordings can be opened and
            // closed meanwhile.
            if (disk_delete_pace_ms > 0) sleep_msec((uint32_t)disk_delete_pace_ms);
            return 1;
        }
    }
}

// Lists the files of one folder that are already on the card and returns the sum of their sizes,
// which the caller stores as usage. Files that are listed must also be summed, as
// disk_delete_oldest later hands the same sizes back.
uint64_t disk_scan_folder(disk_folder* list, const char* base, const char* folder, int kind)
{
    const char* tag = nullptr;
    const char* temp = nullptr;  // a leftover that recovery could not repair still counts
    switch (kind) {
    case 1: tag = "NOR", temp = "NNN"; break;
    case 2: tag = "MOT", temp = "MMM"; break;
    case 3: tag = "EVT", temp = "EEE"; break;
    case 5: tag = "IMG"; break;
    default: return 0;
    }
    char dir[DISK_NAME_LEN];
    snprintf(dir, sizeof dir, "%s/%s", base, folder);
    struct dirent** names = nullptr;
    // Names come sorted and start with the time stamp, so the oldest file is listed first and is
    // the first to be deleted.
    int n = scan_folder(dir, &names);
    if (n < 0) return 0;
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = names[i]->d_name;
        bool wanted = strcmp(name, ".") && strcmp(name, "..") &&
                      (strstr(name, tag) || (temp && strstr(name, temp)));
        if (wanted) {
            char path[512];
            snprintf(path, sizeof path, "%s/%s", dir, name);
            struct stat st;
            // Only names that carry the tag get this far, so unrelated files are passed over
            // silently, while a malformed name, an entry that is no regular file and a failed
            // listing each leave a log line.
            if (!match_pattern(DISK_NAME_PATTERN, name)) {
                printf("E3 (%d) = %s\n", i, name);
            } else if (!stat_logical(path, &st) || !S_ISREG(st.st_mode)) {
                printf("E1 (%d) = %s\n", i, name);
            } else {
                // Locked for one file at a time, so the card is not being read while the mutex is
                // held.
                ManagerLock lock;
                if (disk_add_file(list, dir, path, (uint64_t)st.st_size, DISK_NODE_RECORDS, 0))
                    total = sat_add(total, (uint64_t)st.st_size);
                else
                    printf("E2 (%d) = %s\n", i, name);
            }
        }
        free(names[i]);
    }
    free(names);
    return total;
}

// Adds up the regular files directly in the folder, without descending into subfolders. A null
// pattern counts them whatever their names; a folder that cannot be opened counts as 0.
uint64_t get_folder_size(const char* base, const char* folder, const char* pattern)
{
    char dir[DISK_NAME_LEN];
    snprintf(dir, sizeof dir, "%s/%s", base, folder);
    std::string real = resolve(dir);
    DIR* d = real.empty() ? nullptr : opendir(real.c_str());
    if (!d) return 0;
    uint64_t total = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (pattern && !match_pattern(pattern, e->d_name)) continue;
        std::string p = real + "/" + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total = sat_add(total, (uint64_t)st.st_size);
    }
    closedir(d);
    return total;
}

void disk_apply_memory_ratio(void)
{
    DvrFileman* p = pDvrFileman;
    if (!p) return;
    const SystemConfig* c = GetSystemConfig();
    // The ratios are stored even while the manager is not ready; vx_disk_manage_init calls here
    // again after setting ready, and the quotas follow then.
    ManagerLock lock;
    p->ratio[DISK_FOLDER_DRIVING] = c->inf_ratio;
    p->ratio[DISK_FOLDER_PARKING] = c->parking_ratio;
    p->ratio[DISK_FOLDER_EVENT] = c->evt_ratio;
    p->ratio[DISK_FOLDER_IMAGES] = c->jpg_ratio;
    // Quotas on a partial scan would delete what was never counted.
    if (p->ready) compute_quotas(p);
}

void disk_update_keep_size(void)
{
    DvrFileman* p = pDvrFileman;
    if (!p) {
        printf("pDvrFileman = NULL\n");
        return;
    }
    // Measured before taking the lock, because walking the folder reads the card for each file.
    uint64_t now = get_folder_size(base_of_manager(), "Keeping", DISK_NAME_PATTERN);
    {
        ManagerLock lock;
        // Gives back the old Keeping size and takes off the new one: with a space of 1000 and
        // Keeping growing from 100 to 150, 950 remains.
        p->record_space = sat_sub(sat_add(p->record_space, p->keep_bytes), now);
        p->keep_bytes = now;
    }
    // Copies into Keeping take card space from the recordings at once.
    disk_apply_memory_ratio();
}

// Writes a preset to the configuration and saves it; the quotas change only when
// disk_apply_memory_ratio runs afterwards. A preset outside 0 to 3 leaves the ratios as they are,
// but the configuration is saved all the same.
int set_memory_ratio(int preset)
{
    // Percentages for Driving, Parking, Event, Images and free space. Each row adds up to 100, for
    // example 57 + 28 + 10 + 1 + 4.
    static const int32_t kPresets[4][5] = {
        {57, 28, 10, 1, 4},
        {28, 57, 10, 1, 4},
        {75, 10, 10, 1, 4},
        {38, 10, 47, 1, 4},
    };
    SystemConfig* c = GetSystemConfig();
    if (preset >= 0 && preset < 4) {
        c->inf_ratio = kPresets[preset][0];
        c->parking_ratio = kPresets[preset][1];
        c->evt_ratio = kPresets[preset][2];
        c->jpg_ratio = kPresets[preset][3];
        c->free_ratio = kPresets[preset][4];
    }
    SaveConfigToStorage(c, kBase);
    return 1;
}

// Prepares the folders, repairs interrupted recordings, lists what is on the card and works out
// the quotas, in that order. A second call keeps the manager and its mutex and rebuilds the lists.
// On 0 the manager may exist with ready still 0, and then no quota is computed.
int vx_disk_manage_init(const char* base, int channels)
{
    if (!base) return 0;
    if (!pDvrFileman) {
        DvrFileman* p = (DvrFileman*)QMA_ALLOC(sizeof(DvrFileman));
        if (!p) return 0;
        memset(p, 0, sizeof *p);
        if (pthread_mutex_init(&p->mutex, nullptr) != 0) {
            printf("mutex create failed\n");
            QMA_FREE(p);
            return 0;
        }
        // Published only with a working mutex, since ManagerLock locks it as soon as the pointer
        // is set.
        pDvrFileman = p;
    } else {
        disk_release_lists();
    }
    DvrFileman* p = pDvrFileman;
    // The card's owner listens to what the card did.
    avi_set_io_listener(card_io_result);
    g_card_failures = 0;
    p->ready = 0;
    // Until the scan is complete no folder can be over its quota, so nothing is deleted on
    // half-known numbers.
    for (auto& f : p->folder) f.quota = DISK_NO_QUOTA;
    snprintf(p->base, sizeof p->base, "%s", base);
    p->channels = channels;
    p->card_bytes = p->free_bytes = p->record_space = p->keep_bytes = 0;

    const int kMake[] = {DISK_FOLDER_DRIVING, DISK_FOLDER_EVENT, DISK_FOLDER_PARKING, DISK_FOLDER_IMAGES,
                         DISK_FOLDER_KEEPING};
    for (int f : kMake) {
        std::string dir = resolve(std::string(base) + "/" + kFolderNames[f]);
        if (dir.empty()) return 0;
        if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) {
            printf("%s:%d >> mkdir %s failed (%s)\n", SRC, __LINE__, dir.c_str(), strerror(errno));
            return 0;
        }
    }
    // Driving was repaired by the start-up before the configuration; the
    // other two folders' interrupted recordings are repaired here.
    if (!disk_recover_folder(base, "Event")) disk_recover_folder(base, "Parking");

    // Scanned after the recovery, so the lists hold the names that the files ended up with.
    static const struct {
        int folder, kind;
    } kScan[] = {{DISK_FOLDER_DRIVING, 1}, {DISK_FOLDER_PARKING, 2}, {DISK_FOLDER_EVENT, 3}, {DISK_FOLDER_IMAGES, 4}};
    uint64_t used = 0;
    for (const auto& s : kScan) {
        uint64_t u = disk_scan_folder(&p->folder[s.folder], base, kFolderNames[s.folder], s.kind);
        {
            // Taken only after the scan has returned, because disk_scan_folder locks the same
            // mutex.
            ManagerLock lock;
            p->folder[s.folder].usage = u;
        }
        used = sat_add(used, u);
    }
    uint64_t avail = 0;
    if (!card_space(base, &p->card_bytes, &avail)) {
        printf("%s:%d >> statfs %s failed\n", SRC, __LINE__, base);
        return 0;
    }
    // The reserve comes off first and the result stops at 0. A card already below its reserve thus
    // gives the recordings no more than the listed files take now.
    p->free_bytes = sat_sub(avail, DISK_RESERVE_BYTES);
    p->record_space = sat_add(used, p->free_bytes);
    p->keep_bytes = get_folder_size(base, "Keeping", DISK_NAME_PATTERN);
    p->record_space = sat_sub(p->record_space, p->keep_bytes);
    // Must precede the next call, which computes quotas only when ready is set.
    p->ready = 1;
    disk_apply_memory_ratio();
    // Forced, so the folders are trimmed without pauses before this returns.
    for (int f : kQuotaOrder) disk_check_quota(&p->folder[f], 1);
    return 1;
}

// The lists go first, since disk_release_lists does nothing once the pointer is null. The disk
// thread must have ended: disk_manage keeps its own copy of the pointer for a whole turn.
void vx_disk_manage_deinit(void)
{
    DvrFileman* p = pDvrFileman;
    if (!p) return;
    disk_release_lists();
    pDvrFileman = nullptr;
    pthread_mutex_destroy(&p->mutex);
    QMA_FREE(p);
}

// Empties only the lists in memory; the files stay on the card.
void disk_release_lists(void)
{
    DvrFileman* p = pDvrFileman;
    if (!p) return;
    ManagerLock lock;
    for (auto& f : p->folder) free_list(&f);
}

// The reserve keeps room for the file being written. It takes loop
// recordings only: the oldest of Driving, then of Parking. The newest of
// each folder stays (the file just closed, whose successor is being
// written), so a card that cannot keep its reserve still keeps the last
// minutes; Event and Keeping files go only by their own quota. False when
// there was nothing to delete.
static bool delete_for_reserve()
{
    DvrFileman* p = pDvrFileman;
    for (int f : {DISK_FOLDER_DRIVING, DISK_FOLDER_PARKING}) {
        uint64_t freed = 0;
        {
            ManagerLock lock;
            disk_folder* l = &p->folder[f];
            int listed = 0;
            // Counting stops once two are found, as more than that changes nothing. With fewer
            // than two listed, the loop moves on from Driving to Parking.
            for (const disk_node* n = l->head; n && listed < 2; n = n->next) listed += n->count - n->first;
            if (listed < 2) continue;
            freed = disk_delete_oldest(l);
            l->usage = sat_sub(l->usage, freed);
        }
        // Paced like the quota's deletions.
        if (disk_delete_pace_ms > 0) sleep_msec((uint32_t)disk_delete_pace_ms);
        return true;
    }
    return false;
}

// One turn of the disk thread: at most one paced deletion per folder for the quotas, then possibly
// one for the reserve. Returns the milliseconds to wait: 10 while a folder is still over its quota
// or the reserve was just served, otherwise 500.
int disk_manage(void)
{
    DvrFileman* p = pDvrFileman;
    if (!p) return 500;
    for (int f : kQuotaOrder) disk_check_quota(&p->folder[f], 0);
    bool over = false;
    {
        ManagerLock lock;
        for (int f : kQuotaOrder)
            if (p->folder[f].usage > p->folder[f].quota) over = true;
    }
    // Whatever the quotas say, the card keeps its reserve: other files,
    // the open recordings and file-system overhead are not in the usages.
    uint64_t total = 0, avail = 0;
    if (p->ready && card_space(p->base, &total, &avail) && avail < DISK_RESERVE_BYTES) {
        if (delete_for_reserve()) {
            g_reserve_stuck = false;
            return 10;
        }
        // exchange returns the old value, so the line is printed only when the state begins.
        if (!g_reserve_stuck.exchange(true))
            printf("%s:%d >> card below its reserve (%llu MiB free) and no loop recording left to delete\n", SRC,
                   __LINE__, (unsigned long long)(avail >> 20));
    } else {
        g_reserve_stuck = false;
    }
    return over ? 10 : 500;
}

// Ends the life of a file being written: a recording that is too small or discarded is deleted,
// others get their final tag and are listed. The user interface gets the closing message in both
// cases. Returns 0 without a message when the file is missing, cannot be renamed or cannot be
// listed.
static int file_closed(int kind, const char* path, int discard, const char* fn)
{
    const NameKind& k = kKinds[kind];
    struct stat st;
    if (!path || !stat_logical(path, &st)) return 0;
    uint64_t size = (uint64_t)st.st_size;
    // Images are exempt, as a picture may well be small.
    if (kind != DISK_NAME_IMAGE && (is_small_file(size) || discard)) {
        unlink_logical(path);
        printf(GREEN "[FILE  Removed] %s(%ld) KByte\n" NOCOLOR, path, (long)(size / 1024));
        disk_send_message(MBOX_UI, k.closed_code, 0);
        return 1;
    }
    char final_path[DISK_NAME_LEN];
    if (kind == DISK_NAME_IMAGE) {
        snprintf(final_path, sizeof final_path, "%s", path);
        printf(GREEN "[FILE CLOSE] %s\n" NOCOLOR, path);
    } else {
        char want[DISK_NAME_LEN];
        if (!replace_tag(path, k.temp_tag, k.final_tag, want, sizeof want)) {
            if (kind == DISK_NAME_EVENT) printf("%s file name not found\n", fn);
            return 0;
        }
        // final_path may differ from want by some seconds if that name was taken, so the list
        // below must use final_path.
        if (disk_rename_no_replace(path, want, final_path) != 0) {
            printf("%s file rename faileure\n", fn);
            return 0;
        }
    }
    disk_folder* list = folder_of(k.folder);
    if (list) {
        // Record and size are added under one lock, so a quota check cannot see the one without
        // the other. Before the manager exists the file is renamed but not listed.
        ManagerLock lock;
        std::string dir = std::string(base_of_manager()) + "/" + kFolderNames[k.folder];
        if (!disk_add_file(list, dir.c_str(), final_path, size, DISK_NODE_RECORDS, 0)) return 0;
        list->usage = sat_add(list->usage, size);
    }
    if (kind != DISK_NAME_IMAGE) printf(GREEN "[FILE  CLOSE] %s(%ld) KByte\n" NOCOLOR, final_path, (long)(size / 1024));
    disk_send_message(MBOX_UI, k.closed_code, 0);
    return 1;
}

// Only a normal recording can be discarded by its caller; the event, motion and image versions
// pass 0.
int vx_file_created_normal(const char* path, int discard)
{
    return file_closed(DISK_NAME_NORMAL, path, discard, "vx_file_created_normal");
}
int vx_file_created_event(const char* path) { return file_closed(DISK_NAME_EVENT, path, 0, "vx_file_created_event"); }
int vx_file_created_motion(const char* path)
{
    return file_closed(DISK_NAME_MOTION, path, 0, "vx_file_created_motion");
}
int vx_file_created_image(const char* path) { return file_closed(DISK_NAME_IMAGE, path, 0, "vx_file_created_image"); }

// buffer must hold 256 bytes. Returns -1 with an empty buffer when the partition table cannot be
// read.
int read_sd_partition(char* buffer)
{
    if (!buffer) return -1;
    buffer[0] = '\0';
    const char* logical = "/proc/partitions";
    std::string real = resolve(logical);
    FILE* f = real.empty() ? nullptr : fopen(real.c_str(), "r");
    if (!f) {
        printf("fopen() ERROR NO = %d(%s).\n", errno, logical);
        return -1;
    }
    char found[2][256] = {};
    int count = 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        int major, minor, blocks;
        char name[256];
        // The heading and the blank line of the table do not yield four values and are skipped
        // here.
        if (sscanf(line, "%d%d%d%255s", &major, &minor, &blocks, name) != 4) continue;
        if (!strstr(name, "mmcblk")) continue;
        // Keeps the first two names but counts them all. Of two, the longer is chosen below, so
        // mmcblk0p1 wins over mmcblk0: the partition, not the whole device.
        if (count < 2) snprintf(found[count], sizeof found[count], "%s", name);
        count++;
    }
    fclose(f);
    if (count == 0) snprintf(buffer, 256, "/dev/mmcblk");
    else if (count == 1) snprintf(buffer, 256, "%s", found[0]);
    else if (count == 2) snprintf(buffer, 256, "%s", strlen(found[1]) > strlen(found[0]) ? found[1] : found[0]);
    return 0;
}

// An unreadable mount table counts as writable, so recovery is not held back by it.
int is_sd_readonly(void)
{
    std::string real = resolve("/proc/mounts");
    FILE* f = real.empty() ? nullptr : setmntent(real.c_str(), "r");
    if (!f) {
        printf("setmntent open Error\n");
        return 0;
    }
    std::string card = resolve(kBase);
    int ro = 0;
    struct mntent ent;
    char buf[1024];
    while (getmntent_r(f, &ent, buf, sizeof buf)) {
        // The table may show the card under its logical or its resolved path, so either one
        // matches.
        if (strcmp(ent.mnt_dir, kBase) != 0 && card != ent.mnt_dir) continue;
        // "ro" as a whole option: "errors=remount-ro" is not read-only.
        int this_ro = 0;
        std::string opts = ent.mnt_opts ? ent.mnt_opts : "";
        size_t i = 0;
        // Cuts the options at the commas. At the last one j becomes the length, so i ends one past
        // it and the loop stops.
        while (i <= opts.size()) {
            size_t j = opts.find(',', i);
            if (j == std::string::npos) j = opts.size();
            if (opts.compare(i, j - i, "ro") == 0) this_ro = 1;
            i = j + 1;
        }
        ro = this_ro;  // the last mount on the point is the one in effect
    }
    endmntent(f);
    return ro;
}

// Rebuilds the index of one interrupted recording; true when it is whole
// and may take its final tag (path gets the file's logical path). With
// defer the file is not flushed on its own: the caller syncs the card
// before any rename.
static bool rebuild_index(const char* directory, const char* name, bool defer, char* path, size_t path_size)
{
    static const char* const kSep = "=======================================================";
    snprintf(path, path_size, "%s/%s", directory, name);
    struct stat st;
    if (!stat_logical(path, &st)) return false;
    printf("%sSTAT.SIZE= %ld B\n", kSep, (long)st.st_size);
    // Too short to be worth repairing: the file is deleted, and false keeps the caller from
    // renaming it.
    if (is_small_file((uint64_t)st.st_size)) {
        unlink_logical(path);
        printf(GREEN "[FILE  Removed] %s(%ld) KByte\n" NOCOLOR, path, (long)(st.st_size / 1024));
        return false;
    }
    std::string real = resolve(path);
    // Setting the file to the size it already has changes no data. A failure is only printed and
    // the repair goes on.
    if (truncate(real.c_str(), st.st_size) != 0) {
        static const struct {
            int e;
            const char* text;
        } kErr[] = {{ENOENT, "ENOENT"}, {EIO, "EIO"},         {EACCES, "EACCES"},   {EFAULT, "EFAULT"},
                    {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"}, {ETXTBSY, "ETXTBSY"}, {EROFS, "EROFS"},
                    {ENAMETOOLONG, "ENAMETOOLONG"}, {ELOOP, "ELOOP"}};
        int e = errno;
        const char* t = nullptr;
        for (const auto& k : kErr)
            if (k.e == e) t = k.text;
        if (t) printf("truncate error %s\n", t);
        else printf("truncate error UNKNOWN(%d)\n", e);
    }
    printf("%sSTAT.SIZE= %ld K\n", kSep, (long)(st.st_size / 1024));
    printf(" AVI RECOVERY INFO : %s \n", path);
    avi_handle* h = AVI_open_for_reading(path, 1, 1);
    // Set before the handle is released, because releasing it is the step whose result decides
    // whether the index is whole.
    if (h) h->defer_sync = defer ? 1 : 0;
    if (!h) {
        printf(" AVI RECIVERY FAIL!!\n%s\n", kSep);
        return false;
    }
    auto print_time = [](const char* label, time_t t, long ms) {
        struct tm tm;
        gmtime_r(&t, &tm);
        printf("%s%04d/%02d/%02d %02d:%02d:%02d.%ld\n", label, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    };
    print_time(">> start time: ", h->start_sec, h->start_msec);
    print_time(">> end   time: ", h->end_sec, h->end_msec);
    printf("%s\n", kSep);
    const struct {
        const char* name;
        long value;
    } fields[] = {
        {"strnum", h->strnum},           {"width", h->video[0].width},
        {"height", h->video[0].height},           {"video_strn", h->video[0].strn},
        {"video_start", h->video[0].start}, {"video_frames", h->video[0].frames},
        {"ch2_width", h->video[1].width},     {"ch2_height", h->video[1].height},
        {"ch2_video_strn", h->video[1].strn}, {"ch2_video_frames", h->video[1].frames},
        {"a_fmt", h->a_fmt},             {"a_chans", h->a_chans},
        {"a_rate", h->a_rate},           {"a_bits", h->a_bits},
        {"audio_strn", h->audio_strn},   {"audio_bytes", h->audio_bytes},
        {"audio_chunks", h->audio_chunks}, {"user_strn", h->user_strn},
        {"user_type", h->user_type},     {"user_frames", h->user_frames},
        {"write_pos", h->write_pos},     {"index_count", h->index_count},
        {"user_pos", h->user_pos},
    };
    for (size_t i = 0; i < sizeof fields / sizeof *fields; ++i)
        printf("%-18s: %ld\n%s", fields[i].name, fields[i].value, i + 1 == sizeof fields / sizeof *fields ? "\n" : "");
    int closed = AVI_release_file(h);
    printf("%s\n", kSep);
    // Without its index the file is not repaired: it keeps its temporary
    // tag (still listed and counted) and the next start-up tries again.
    if (closed != 0) {
        printf("%s\n AVI RECIVERY FAIL!!\n%s\n", AVI_error_text(), kSep);
        return false;
    }
    return true;
}

// Gives a rebuilt recording its final tag.
static void rename_recovered(const char* path)
{
    char want[DISK_NAME_LEN], done[DISK_NAME_LEN];
    bool tagged = false;
    // Takes the first temporary tag found in the path. Without one, or when the path is too long
    // for want, the file keeps its name.
    for (const auto& t : kRecoverTags)
        if (replace_tag(path, t.temp, t.final, want, sizeof want)) {
            tagged = true;
            break;
        }
    if (!tagged) return;
    if (disk_rename_no_replace(path, want, done) == 0) printf("Recovery OK : %s\n", done);
    else printf("%s file rename faileure\n", "DiskRecoveryAVI2RebuildIndex");
}

// Repairs a single file and renames it at once, with no deferred sync. Returns 0 whatever the
// outcome.
int DiskRecoveryAVI2RebuildIndex(const char* directory, const char* name)
{
    char path[DISK_NAME_LEN * 2];
    if (rebuild_index(directory, name, false, path, sizeof path)) rename_recovered(path);
    return 0;
}


// Returns 1 when the card is or becomes read-only, which makes the start-up skip the folders after
// this one. A folder that cannot be read returns 0.
int disk_recover_folder(const char* base, const char* folder)
{
    if (is_sd_readonly()) {
        report_readonly();
        return 1;
    }
    char dir[DISK_NAME_LEN];
    snprintf(dir, sizeof dir, "%s/%s", base, folder);
    struct dirent** names = nullptr;
    int n = scan_folder(dir, &names);
    if (n < 0) return 0;
    int ro = 0, handled = 0;
    // Paths whose index is rebuilt but whose rename waits for the common sync.
    std::vector<std::string> rebuilt;
    for (int i = 0; i < n; ++i) {
        const char* name = names[i]->d_name;
        // Only the recorder's own names: a stray file is never touched.
        if (!ro && match_pattern(DISK_NAME_PATTERN, name) &&
            (strstr(name, "EEE") || strstr(name, "MMM") || strstr(name, "NNN"))) {
            char path[DISK_NAME_LEN * 2];
            if (rebuild_index(dir, name, true, path, sizeof path)) rebuilt.push_back(path);
            handled++;
            // The kernel may switch a card to read-only when a repair meets an error, so this is
            // asked again after each file. From then on files are skipped, but their names are
            // still freed.
            if (is_sd_readonly()) {
                report_readonly();
                ro = 1;
            }
        }
        free(names[i]);
    }
    free(names);
    // One sync for the pass, before any rename: a power cut never leaves a
    // final name on a file whose index has not reached the card.
    if (handled) run_sync();
    for (const std::string& p : rebuilt) rename_recovered(p.c_str());
    return ro;
}

// Unmounts the card, runs dosfsck on it and mounts it again. Returns the result of the mount, 0
// when the card is back, not that of the check.
int vx_run_dosfs_fsck(void)
{
    static const struct {
        int e;
        const char* name;
    } kErr[] = {{EPERM, "EPERM"},   {ENOENT, "ENOENT"},   {ENXIO, "ENXIO"},     {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"},
                {EFAULT, "EFAULT"}, {ENOTBLK, "ENOTBLK"}, {EBUSY, "EBUSY"},     {ENODEV, "ENODEV"}, {ENOTDIR, "ENOTDIR"},
                {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"},   {ENAMETOOLONG, "ENAMETOOLONG"}};
    std::string card = resolve(kBase);
    if (card.empty()) return -1;
    if (umount(card.c_str()) != 0) {
        const char* t = "UNKNOWN";
        for (const auto& k : kErr)
            if (k.e == errno) t = k.name;
        printf("%s => %s\n", "vx_run_dosfs_fsck", t);
    }
    // Makes the kernel drop clean cached pages, so that what follows reads the card itself; done
    // once before the check and once before the mount.
    board_write_node("/proc/sys/vm/drop_caches", "1");
    const char* dev = file_exists("/dev/mmcblk0p1") ? "/dev/mmcblk0p1" : "/dev/mmcblk0";
    printf("========== RUN DISK FSCK :%s ===========\n", dev);
    // -a repairs without asking, -w writes each change at once and -v prints more detail.
    run_command({"/nand1/dosfsck", "-v", "-a", "-w", dev});
    board_write_node("/proc/sys/vm/drop_caches", "1");
    const char* mdev = file_exists("/dev/mmcblk0") ? "/dev/mmcblk0" : "/dev/mmcblk0p1";
    std::string real_dev = resolve(mdev);
    int r = real_dev.empty() ? -1 : mount(real_dev.c_str(), card.c_str(), "vfat", 0, nullptr);
    if (r != 0) printf("========== Mount Error :%s ===========\n", mdev);
    return r;
}

}  // extern "C"
