// The taps of long filters kept between runs. Building the Sharp filter's
// 1494243 taps (an inverse DFT of that length, about 100 MB of scratch) takes
// more than half of a conversion's set-up; its result is 12 MB. A run that
// built them keeps them in a file of the cache directory, and later runs of
// the same program read them back instead: the same bits, in a fraction of the
// time.
//
// A file is named after a key of the program's build ID and the record's bytes,
// so a rebuilt program or a changed record never meets an old file. It holds a
// header, the taps and a checksum of both; a file that is short, long, damaged
// or of another key is ignored (and replaced by the next build); writing a file
// removes those of other keys, so the cache holds one file. Files are written
// under a temporary name and renamed, so parallel runs never read half a file.
// Only the user's own files in a folder of the user's own that nobody else may
// write are read or written (a shared, world-writable folder is not used).
// Every failure of the cache is silent: the taps are then built.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/vectors.h"
#include "filters/filters.h"

namespace {

// Below this many taps a build costs less than reading a file.
constexpr uint32_t cachedTapCount = 1u << 17;
constexpr char fileMagic[4] = {'Q', 'T', 'A', 'P'};
constexpr uint32_t fileVersion = 1;

struct CacheHeader {
    char magic[4];
    uint32_t version;
    uint64_t key;
    uint32_t tapCount;
    uint32_t halfLength;
};
static_assert(sizeof(CacheHeader) == 24);

// The GNU build ID of the program itself, hashed; 0 when it has none.
int hashBuildId(struct dl_phdr_info* info, size_t, void* result) {
    for (int s = 0; s < info->dlpi_phnum; ++s) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[s];
        if (segment.p_type != PT_NOTE) continue;
        const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
        size_t at = 0;
        while (at + sizeof(ElfW(Nhdr)) <= segment.p_memsz) {
            ElfW(Nhdr) header;
            std::memcpy(&header, note + at, sizeof header);
            const size_t name = at + sizeof header, desc = name + ((header.n_namesz + 3) & ~3u);
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(note + name, "GNU", 4) == 0) {
                *static_cast<uint64_t*>(result) = hashBytes(note + desc, header.n_descsz, 0x51A11011ull) | 1;
                return 1;
            }
            at = desc + ((header.n_descsz + 3) & ~3u);
        }
    }
    return 1;  // only the program, the first object, counts
}

uint64_t programKey() {
    static const uint64_t key = [] {
        uint64_t k = 0;
        dl_iterate_phdr(hashBuildId, &k);
        return k;
    }();
    return key;
}

bool isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The cache directory: QUILLON_CACHE ("off" or empty: none), else
// $XDG_CACHE_HOME/quillon, else $HOME/.cache/quillon. Nothing is made outside
// a home that exists (root's HOME may name none).
std::string cacheDirectory() {
    if (const char* named = std::getenv("QUILLON_CACHE"))
        return std::strcmp(named, "off") == 0 ? std::string() : std::string(named);
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return isDirectory(xdg) ? std::string(xdg) + "/quillon" : std::string();
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return isDirectory(home) ? std::string(home) + "/.cache/quillon" : std::string();
    return std::string();
}

// Taps that another user could have written would change this user's output
// (inverted, quieter) behind a valid checksum: a file is trusted only when it
// and its folder belong to the user and nobody else may write them.
bool isPrivate(const struct stat& info) {
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isPrivateDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && isPrivate(info);
}

// The file of a record's taps, or "" when none applies.
std::string cacheFile(const FilterRecord& record, const FilterRecordHeader& header, uint64_t* key) {
    if (header.tapCount < cachedTapCount || programKey() == 0) return std::string();
    const std::string directory = cacheDirectory();
    if (directory.empty()) return std::string();
    *key = hashBytes(record.bytes, record.size, programKey());
    char name[40];
    std::snprintf(name, sizeof name, "/taps-%016llx.bin", static_cast<unsigned long long>(*key));
    return directory + name;
}

bool readAll(int descriptor, void* data, size_t size) {
    auto* at = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = read(descriptor, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int descriptor, const void* data, size_t size) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = write(descriptor, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Every directory of path, made where missing (owner only).
bool makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Only one record is long enough to be cached, so a file of another key is one
// of an earlier build of the program: it would never be read again. Removes
// those (whole files only; a temporary file being written has a suffix).
void removeOtherFiles(const std::string& kept) {
    const size_t slash = kept.rfind('/');
    const std::string directory = kept.substr(0, slash), name = kept.substr(slash + 1);
    DIR* listing = opendir(directory.c_str());
    if (!listing) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string other = entry->d_name;
        if (other != name && other.size() == name.size() && other.compare(0, 5, "taps-") == 0 &&
            other.compare(other.size() - 4, 4, ".bin") == 0)
            unlinkat(dirfd(listing), other.c_str(), 0);
    }
    closedir(listing);
}

}  // namespace

int readCachedTaps(const FilterRecord& record, FilterState* state, bool quiet) {
    if (!record.bytes || record.size < sizeof(FilterRecordHeader)) return -1;
    FilterRecordHeader recordHeader;
    std::memcpy(&recordHeader, record.bytes, sizeof recordHeader);
    uint64_t key = 0;
    const std::string path = cacheFile(record, recordHeader, &key);
    if (path.empty()) return -1;
    // Not blocking: whatever stands at the name (a FIFO too) is looked at, not waited for.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return -1;
    const size_t tapBytes = sizeof(double) * recordHeader.tapCount;
    struct stat info;
    CacheHeader header;
    uint64_t checksum = 0;
    double* taps = nullptr;
    bool good = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && isPrivate(info) &&
                isPrivateDirectory(path.substr(0, path.rfind('/'))) &&
                static_cast<size_t>(info.st_size) == sizeof header + tapBytes + sizeof checksum &&
                readAll(descriptor, &header, sizeof header) && std::memcmp(header.magic, fileMagic, 4) == 0 &&
                header.version == fileVersion && header.key == key && header.tapCount == recordHeader.tapCount &&
                header.halfLength == recordHeader.tapCount / 2 + 1;
    if (good) taps = static_cast<double*>(allocAligned(static_cast<int>(recordHeader.tapCount), ElementKind::double64));
    good = good && taps && readAll(descriptor, taps, tapBytes) && readAll(descriptor, &checksum, sizeof checksum) &&
           hashBytes(taps, tapBytes, hashBytes(&header, sizeof header, key)) == checksum;
    close(descriptor);
    if (!good) {
        freeAligned(taps);
        return -1;
    }
    char name[33];
    copyFilterName(record, name);
    // What a build prints.
    if (!quiet) std::printf("Using '%s'... transforming...\n", name);
    freeAligned(state->taps);
    state->header = recordHeader;
    state->taps = taps;
    state->halfLength = static_cast<int32_t>(header.halfLength);
    return 0;
}

void writeCachedTaps(const FilterRecord& record, const FilterState& state) {
    uint64_t key = 0;
    const std::string path = cacheFile(record, state.header, &key);
    if (path.empty() || !state.taps) return;
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!makeDirectories(directory) || !isPrivateDirectory(directory)) return;
    std::string temporary = path + ".XXXXXX";
    const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return;
    CacheHeader header{};
    std::memcpy(header.magic, fileMagic, 4);
    header.version = fileVersion;
    header.key = key;
    header.tapCount = state.header.tapCount;
    header.halfLength = static_cast<uint32_t>(state.halfLength);
    const size_t tapBytes = sizeof(double) * state.header.tapCount;
    const uint64_t checksum = hashBytes(state.taps, tapBytes, hashBytes(&header, sizeof header, key));
    const bool written = writeAll(descriptor, &header, sizeof header) && writeAll(descriptor, state.taps, tapBytes) &&
                         writeAll(descriptor, &checksum, sizeof checksum);
    if (close(descriptor) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return;
    }
    removeOtherFiles(path);
}
