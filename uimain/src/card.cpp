/*
 * Finds the memory card's block device, reads the first 256 bytes of it and tells the file system
 * from the signature text and geometry fields found there. mountSdCard drives the rest: it
 * alternates between reading the mount table and running the mount program until the card appears
 * or the retry settings kept here run out. tunning_qt207 is separate work on top of a mounted
 * card: it replays address and value pairs from a text file into the register device. Device and
 * file paths pass through the board layer, so the same code runs on a simulated board.
 */
#include "card.h"

#include "board.h"
#include "dev.h"
#include "run.h"
#include "ui_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough for the checks below: the furthest byte they read is the exFAT cluster shift at offset
// 109.
constexpr size_t kSectorBytes = 256;

// Built byte by byte because boot sector fields are little-endian and may sit at odd offsets, such
// as the sector size at 11.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

// Compares only strlen(text) bytes, since signatures in the sector carry no terminator. "EXFAT"
// therefore matches more loosely than "EXFAT   ", which also demands the three padding spaces.
bool at(const uint8_t* s, size_t off, const char* text) { return memcmp(s + off, text, strlen(text)) == 0; }

bool exists(const char* logical)
{
    std::string p;
    struct stat st;
    return board_resolve(logical, &p) && stat(p.c_str(), &st) == 0;
}

bool readSector(uint8_t* sector)
{
    std::string dev = sdCardDevice();
    if (dev.empty()) return false;
    int fd = board_open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    // A read may deliver less than was asked for, so the parts are added up. An early end or an
    // error leaves got below 256 and the sector counts as unreadable.
    while (got < kSectorBytes) {
        ssize_t n = board_read(fd, sector + got, kSectorBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    board_close(fd);
    return got == kSectorBytes;
}

}  // namespace

std::string sdCardDevice()
{
    // The partition goes first: on a partitioned card the whole-disk node exists too, but it
    // starts with the partition table rather than a boot sector.
    if (exists("/dev/mmcblk0p1")) return "/dev/mmcblk0p1";
    if (exists("/dev/mmcblk0")) return "/dev/mmcblk0";
    return "";
}

int sdFsTypeOfSector(const uint8_t* s)
{
    // FAT32 keeps its type text at offset 82, FAT12 and FAT16 at 54, while NTFS and exFAT name
    // themselves at 3. The first match wins.
    if (at(s, 82, "FAT32   ")) return 1;
    if (at(s, 3, "NTFS")) return 2;
    if (at(s, 3, "EXFAT")) return 1;
    if (at(s, 82, "MSWIN")) return 2;
    if (at(s, 54, "FAT16   ") || at(s, 54, "MSDOS") || at(s, 54, "FAT12   ")) return 2;
    return 0;
}

int getSdFsType()
{
    uint8_t s[kSectorBytes];
    // An unreadable card gives the same 0 as an unrecognised file system.
    if (!readSector(s)) return 0;
    return sdFsTypeOfSector(s);
}

// Returns 0 for exFAT and 1 otherwise, unlike probeSdSector, where 0 means not usable. The
// capacity is left untouched when the signature is missing.
int probeExfat(const uint8_t* s, uint32_t* capacityMiB)
{
    if (!at(s, 3, "EXFAT   ")) {
        printf("exFAT file system is not found \n");
        return 1;
    }
    // Both sizes are stored as powers of two, the cluster relative to the sector: shifts 9 and 8
    // give 512-byte sectors and 512 << 8 = 131072-byte clusters. With 134217728 sectors the
    // capacity is 65536 MiB, already too big for 16 bits.
    unsigned shift = s[108];
    uint64_t sectorSize = shift < 32 ? (uint64_t)1 << shift : 0;
    uint64_t length = le64(s + 72);
    *capacityMiB = (uint32_t)(sectorSize * length >> 20);
    unsigned clusterShift = s[109];
    printf("Sector size               %10u\n", (unsigned)sectorSize);
    printf("Cluster size              %10u\n", clusterShift < 32 ? (unsigned)(sectorSize << clusterShift) : 0u);
    printf("Sectors count             %10llu\n", (unsigned long long)length);
    printf("Clusters count            %10u\n", le32(s + 92));
    printf("Capacity                  %10u MByte\n", *capacityMiB);
    return 0;
}

// The outputs are filled only as far as the probe gets: exFAT sets just the capacity, and a result
// of 2 sets none. Callers must initialise all three.
int probeSdSector(const uint8_t* s, bool* isFat32, uint16_t* sectorSize, uint32_t* capacityMiB)
{
    if (at(s, 82, "FAT32   ")) {
        unsigned bps = le16(s + 11), spc = s[13];
        if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) {
            printf("Invalid Sector Size\n");
            return 0;
        }
        unsigned clusterKiB = bps * spc / 1024;
        printf("cluster size =  %d KByte\n", clusterKiB);
        // Only 64 KiB clusters are accepted, for example 512 bytes times 128 sectors. This also
        // guarantees that spc is not zero in the division further down.
        if (clusterKiB != 64) {
            printf("Disk cluster_size Error\n");
            return 0;
        }
        // A zero in the 16-bit total or FAT size field means that the 32-bit field holds the
        // number.
        uint64_t total = le16(s + 19) ? le16(s + 19) : le32(s + 32);
        uint64_t fat = le16(s + 22) ? le16(s + 22) : le32(s + 36);
        uint64_t reserved = le16(s + 14), rootEntries = le16(s + 17), fats = s[16];
        // Root directory entries take 32 bytes and are rounded up to whole sectors: 512 entries at
        // 512 bytes need 32 sectors, and 0 entries need none.
        uint64_t rootSectors = (rootEntries * 32 + bps - 1) / bps;
        uint64_t meta = reserved + rootSectors + fat * fats;
        // The comparison keeps the unsigned subtraction from wrapping when the metadata claims
        // more than the volume holds; zero clusters then end in the capacity error.
        uint64_t clusters = total > meta ? (total - meta) / spc : 0;
        // The cluster count decides the type, not the label at offset 82. A 2 GiB volume has at
        // most 32768 clusters of 64 KiB, so it counts as FAT16 and the probe still returns 1 with
        // isFat32 false.
        const char* type = clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
        printf("%s\n", type);
        *isFat32 = strcmp(type, "FAT32") == 0;
        uint64_t bytes = clusters * spc * bps;
        if (bytes == 0) {
            printf("Disk Capacity Error\n");
            return 0;
        }
        *capacityMiB = (uint32_t)(bytes >> 20);
        *sectorSize = (uint16_t)bps;
        return 1;
    }
    if (at(s, 3, "EXFAT   ")) {
        // The return value needs no check, as the same signature was matched just above.
        probeExfat(s, capacityMiB);
        return 1;
    }
    return 2;
}

int probeSdCard(bool* isFat32, uint16_t* sectorSize, uint32_t* capacityMiB)
{
    printf("probing at offset 0x%llx\n", 0ULL);
    uint8_t s[kSectorBytes];
    if (!readSector(s)) return 0;
    return probeSdSector(s, isFat32, sectorSize, capacityMiB);
}

bool isSdMounted()
{
    std::string p = board_path("/proc/mounts");
    FILE* f = p.empty() ? nullptr : setmntent(p.c_str(), "r");
    // A mount table that cannot be opened reads as not mounted.
    if (!f) return false;
    bool found = false;
    while (struct mntent* e = getmntent(f))
        if (strcmp(e->mnt_dir, SD_MOUNT_DIR) == 0) {
            printf("sdcard exist\n");
            found = true;
        }
    endmntent(f);
    return found;
}

namespace {
unsigned g_mountTries = 10;
unsigned g_mountWaitMs = 1000;
}  // namespace

void cardSetMountRetry(unsigned tries, unsigned waitMs)
{
    g_mountTries = tries;
    g_mountWaitMs = waitMs;
}

// With the default of 10 tries there are up to 10 mount runs and 11 looks at the mount table,
// because the table is read once more before giving up. A card that is already mounted succeeds
// even with 0 tries.
int mountSdCard()
{
    // A card that never mounts (an unreadable file system) would keep the
    // caller here for ever: after a bounded number of tries it counts as
    // no usable card.
    for (unsigned i = 0; !isSdMounted(); i++) {
        // Looked up again in each round, so a card pulled out during the wait ends the loop at
        // once.
        std::string dev = sdCardDevice();
        if (dev.empty()) return 0;
        if (i == g_mountTries) {
            UI_LOG("card", "%s does not mount", dev.c_str());
            return 0;
        }
        // The runner refuses bare device arguments on the simulated board:
        // the mount program is handed the resolved paths.
        board_run({"/bin/mount", board_path(dev), board_path(SD_MOUNT_DIR)});
        // Success is judged by the mount table on the next round, not by the mount program's
        // result.
        usleep(g_mountWaitMs * 1000u);
    }
    return 1;
}

// Appends to out without clearing it, and a run of delimiters counts as one: "a,,b" split at ","
// gives "a" and "b", with no empty field between them.
void splitString(const std::string& text, std::vector<std::string>& out, const std::string& delimiters)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
}

// The file lies on the card, so the card must be mounted before this is called.
bool tunning_qt207()
{
    int rio = board_open(RIO_DEVICE, O_WRONLY | O_CLOEXEC);
    std::string path = board_path(QT207_CFG);
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "r");
    if (!f) {
        printf("\n%s Open Failure\n\n", QT207_CFG);
        if (rio >= 0) board_close(rio);
        return false;
    }
    printf("Open Success :%s\n", QT207_CFG);
    char line[512];
    std::vector<std::string> fields;
    bool ok = true;
    while (fgets(line, sizeof line, f)) {
        if (strchr("#; [\n\r/\t", line[0]) || line[0] == '\0') continue;
        fields.clear();
        splitString(line, fields, ",");
        // Lines without both an address and a value are passed over and do not affect the result.
        if (fields.size() < 2) continue;
        uint32_t addr = (uint32_t)strtoul(fields[0].c_str(), nullptr, 16);
        uint32_t value = (uint32_t)strtoul(fields[1].c_str(), nullptr, 16);
        // The record is the address in four little-endian bytes, the low byte of the value and
        // three zeros: "1234,5A" becomes 34 12 00 00 5A 00 00 00.
        uint8_t rec[8] = {(uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16), (uint8_t)(addr >> 24),
                          (uint8_t)value, 0, 0, 0};
        // A failed write turns the result false, but the remaining lines are still sent.
        if (rio >= 0 && board_write(rio, rec, sizeof rec) != (ssize_t)sizeof rec) ok = false;
    }
    if (ferror(f)) {
        printf("Reading %sError\n", QT207_CFG);
        ok = false;
    }
    fclose(f);
    if (rio >= 0) board_close(rio);
    return ok;
}
