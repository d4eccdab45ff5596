// The cache of built data kept between runs. Building the Sharp filter's
// 1494243 taps (an inverse DFT of that length, about 100 MB of scratch) takes
// more than half of a conversion's set-up; its result is 12 MB. The FIR stage's
// stored spectra for a rate (up to 18 MB) take a few hundred transforms more.
// A run that built them keeps them in files of the cache folder, and later
// runs read them instead: the same bits, without the build.
//
// Nothing is read or written until the caller names the folder (the command
// line names it from its environment): a library's host never agreed to
// files. A file is named after its kind, the key of the code that makes the
// data (of its sources and flags: the program, the shared library and the
// Python module of one build share it, and with it their files) and a key of
// what it was built from, so a rebuilt program, or a changed record, never
// meets an old file. It holds a 64-byte header (with a checksum of the header
// and the payload) and the payload; a file that is short, long, damaged or of
// another key is ignored (and replaced by the next build). A file is read
// whole into the process's own memory and checked there: what another process
// does to the file afterwards (cut it short, rewrite it) cannot reach the
// copy, where a mapping would bring the process down with SIGBUS. Writing a
// file removes those of other builds, and the oldest of its kind beyond a
// few, but only files that are the cache's own (regular files of the user,
// named and headed as it writes them). Files are written under a temporary
// name and renamed, so parallel runs never read half a file.
//
// Taps that another user could have written would change this user's output
// (inverted, quieter) behind a valid checksum, and a folder that another user
// can redirect would have this user write and delete files where that user
// chose. So the folder is reached one name at a time, as ssh checks the path
// of its keys: every folder on the way belongs to the user or to root and no
// one else may write it (a sticky world-writable one, like /tmp, may lie on
// the way: nobody else can rename what is in it), a link on the way belongs
// to the user or to root and lies in no folder that others may write, and
// the cache folder itself and its files belong to the user alone. Every
// failure of the cache is silent: the data are then built.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dsp/vectors.h"
#include "filters/cache.h"
#include "filters/cacheBuild.h"
#include "filters/filters.h"

namespace {

constexpr char fileMagic[4] = {'Q', 'C', 'A', 'C'};
constexpr uint32_t fileVersion = 1;
// Files of one kind kept for one build: the spectra of every rate plan.
constexpr size_t keptFilesPerKind = 8;
constexpr uint64_t buildKey = QUILLON_CACHE_BUILD | 1;
// Links followed on the way to the folder, at most (the system's own limit).
constexpr int maxLinks = 40;

// The payload follows at 64 bytes, aligned as the data's users load it.
struct CacheHeader {
    char magic[4];
    uint32_t version;
    uint64_t key;
    uint64_t payloadBytes;
    uint64_t detail;
    uint64_t checksum;
    unsigned char zeros[24];
};
static_assert(sizeof(CacheHeader) == 64);

// The folder the caller named ("": none), for the whole process: the data it
// holds are shared by every object.
std::mutex folderLock;
std::string folderName;

std::string cacheFolder() {
    std::lock_guard<std::mutex> hold(folderLock);
    return folderName;
}

bool isPrivate(const struct stat& info) {
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder on the way: the user's or root's, written by nobody else unless
// it is sticky (then only the owner of a name may rename or remove it).
bool isTrustedOnTheWay(const struct stat& info) {
    const bool owner = info.st_uid == geteuid() || info.st_uid == 0;
    return owner && ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// Whether a link in the folder `within` (its status) may be followed.
bool isTrustedLink(const struct stat& link, const struct stat& within) {
    return (link.st_uid == geteuid() || link.st_uid == 0) && (within.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What openTrustedFolder gives in place of a descriptor.
constexpr int folderMissing = -1;  // a name on the way does not exist
constexpr int folderRefused = -2;  // the way is not trusted, or cannot be walked

// Opens the folder of path one name at a time, each checked before it is
// entered, making the missing ones (owner only) when `make`. The folder's
// descriptor, or folderMissing, or folderRefused.
int openTrustedFolder(const std::string& path, bool make) {
    std::string rest = path;
    if (rest.empty()) return folderRefused;
    if (rest[0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (!here) return folderRefused;
        rest = std::string(here) + "/" + rest;
        std::free(here);
    }
    int links = 0;
    int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat here;
    if (at < 0 || fstat(at, &here) != 0) return at < 0 ? folderRefused : (close(at), folderRefused);
    size_t from = 0;
    for (;;) {
        while (from < rest.size() && rest[from] == '/') ++from;
        if (from >= rest.size()) break;
        const size_t slash = rest.find('/', from);
        const std::string name = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        from = slash == std::string::npos ? rest.size() : slash;
        if (name == ".") continue;
        if (name == "..") {  // the way back would leave the checks behind
            close(at);
            return folderRefused;
        }
        struct stat info;
        if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !make || mkdirat(at, name.c_str(), 0700) != 0 ||
                fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                const int code = errno == ENOENT ? folderMissing : folderRefused;
                close(at);
                return code;
            }
        }
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlinkat(at, name.c_str(), target, sizeof target);
            if (!isTrustedLink(info, here) || ++links > maxLinks || length <= 0 ||
                length == static_cast<ssize_t>(sizeof target)) {
                close(at);
                return folderRefused;
            }
            rest = std::string(target, static_cast<size_t>(length)) + "/" + rest.substr(from);
            from = 0;
            if (target[0] == '/') {
                close(at);
                at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (at < 0 || fstat(at, &here) != 0) return at < 0 ? folderRefused : (close(at), folderRefused);
            }
            continue;
        }
        const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        struct stat opened;
        // The name must still be what was checked.
        if (next < 0 || fstat(next, &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev ||
            !isTrustedOnTheWay(opened)) {
            if (next >= 0) close(next);
            return folderRefused;
        }
        at = next;
        here = opened;
    }
    // The cache folder itself is the user's alone; opened for reading its names.
    const int folder = isPrivate(here) ? openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(at);
    return folder < 0 ? folderRefused : folder;
}

// The name of the file of kind and key: "<kind>-<build>-<key>.bin".
std::string cacheName(const char* kind, uint64_t key) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%016llx-%016llx.bin", kind, static_cast<unsigned long long>(buildKey),
                  static_cast<unsigned long long>(key));
    return name;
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

bool readAll(int descriptor, void* data, size_t size) {
    auto* at = static_cast<unsigned char*>(data);
    for (off_t offset = 0; size > 0;) {
        const ssize_t got = pread(descriptor, at, size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        offset += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The header of an intact-looking cache file at the name in folder, not
// followed if it is a link: whether it is one the cache itself wrote.
bool readOwnHeader(int folder, const char* name, int* descriptor, struct stat* info, CacheHeader* header) {
    // Not blocking: whatever stands at the name (a FIFO too) is looked at, not waited for.
    *descriptor = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (*descriptor < 0) return false;
    const bool own = fstat(*descriptor, info) == 0 && S_ISREG(info->st_mode) && isPrivate(*info) &&
                     info->st_size >= static_cast<off_t>(sizeof *header) &&
                     readAll(*descriptor, header, sizeof *header) && std::memcmp(header->magic, fileMagic, 4) == 0 &&
                     header->version == fileVersion &&
                     header->payloadBytes == static_cast<uint64_t>(info->st_size) - sizeof *header;
    if (own) return true;
    close(*descriptor);
    *descriptor = -1;
    return false;
}

// Files of another build of the code would never be read again: removes
// them, and the oldest of kept's kind beyond keptFilesPerKind. Only files the
// cache wrote go (whole files headed as it heads them; a temporary file being
// written has a suffix, and a file removed while another run reads it stays
// whole for that run).
void removeStaleFiles(int folder, const std::string& kept, const char* kind) {
    char build[24];
    std::snprintf(build, sizeof build, "-%016llx-", static_cast<unsigned long long>(buildKey));
    const std::string mine = std::string(kind) + build;
    const int listed = dup(folder);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (!listing) {
        if (listed >= 0) close(listed);
        return;
    }
    std::vector<std::pair<long long, std::string>> sameKind;  // modified, name
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        const std::string other = entry->d_name;
        const bool named = (other.rfind("taps-", 0) == 0 || other.rfind("spectra-", 0) == 0) && other.size() > 4 &&
                           other.compare(other.size() - 4, 4, ".bin") == 0;
        if (!named || other == kept) continue;
        int descriptor = -1;
        struct stat info;
        CacheHeader header;
        if (!readOwnHeader(folder, other.c_str(), &descriptor, &info, &header)) continue;
        close(descriptor);
        if (other.find(build) == std::string::npos) {
            stale.push_back(other);
        } else if (other.rfind(mine, 0) == 0) {
            const long long modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            sameKind.emplace_back(modified, other);
        }
    }
    closedir(listing);
    // The file just written is one of those kept.
    const size_t excess = sameKind.size() + 1 > keptFilesPerKind ? sameKind.size() + 1 - keptFilesPerKind : 0;
    std::sort(sameKind.begin(), sameKind.end());
    for (size_t k = 0; k < excess; ++k) stale.push_back(sameKind[k].second);
    for (const std::string& name : stale) unlinkat(folder, name.c_str(), 0);
}

}  // namespace

bool useCacheFolder(const char* folder) {
    const std::string name = folder ? folder : "";
    // A way that is refused now is refused for good; a folder not made yet is
    // made by the first file written.
    if (!name.empty()) {
        const int opened = openTrustedFolder(name, false);
        if (opened == folderRefused) return false;
        if (opened >= 0) close(opened);
    }
    std::lock_guard<std::mutex> hold(folderLock);
    folderName = name;
    return true;
}

uint64_t cachedFileChecksum(const void* header, const void* const* parts, const size_t* sizes, int count) {
    uint64_t key;
    std::memcpy(&key, static_cast<const unsigned char*>(header) + 8, 8);
    uint64_t h = hashBytes(header, 32, key);
    // Taken a page of the payload at a time, wherever its parts begin and end.
    constexpr size_t page = 4096;
    unsigned char staged[page];
    size_t fill = 0;
    for (int k = 0; k < count; ++k) {
        const auto* at = static_cast<const unsigned char*>(parts[k]);
        for (size_t left = sizes[k]; left > 0;) {
            if (fill == 0 && left >= page) {
                h = hashBytes(at, page, h);
                at += page;
                left -= page;
                continue;
            }
            const size_t take = std::min(left, page - fill);
            std::memcpy(staged + fill, at, take);
            fill += take;
            at += take;
            left -= take;
            if (fill == page) {
                h = hashBytes(staged, page, h);
                fill = 0;
            }
        }
    }
    return fill > 0 ? hashBytes(staged, fill, h) : h;
}

uint64_t cacheKey(const void* bytes, size_t size) {
    if (cacheFolder().empty()) return 0;
    return hashBytes(bytes, size, buildKey) | 1;
}

bool readCachedFile(const char* kind, uint64_t key, CachedFile* file) {
    const std::string path = cacheFolder();
    if (path.empty() || key == 0) return false;
    const int folder = openTrustedFolder(path, false);
    if (folder < 0) return false;
    int descriptor = -1;
    struct stat info;
    CacheHeader header;
    const bool found = readOwnHeader(folder, cacheName(kind, key).c_str(), &descriptor, &info, &header);
    close(folder);
    if (!found) return false;
    // The whole file, header and payload, into memory of the process's own;
    // a file of another key is not read at all.
    const size_t size = static_cast<size_t>(info.st_size);
    void* copy = header.key == key
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0)
                     : MAP_FAILED;
    const bool read = copy != MAP_FAILED && readAll(descriptor, copy, size);
    close(descriptor);
    if (copy == MAP_FAILED) return false;
    const auto* bytes = static_cast<const unsigned char*>(copy);
    const void* payload = bytes + sizeof header;
    const size_t payloadBytes = size - sizeof header;
    // The header again, as copied, then the checksum of both: the copy is what is checked and used.
    if (!read || std::memcmp(bytes, &header, sizeof header) != 0 ||
        cachedFileChecksum(bytes, &payload, &payloadBytes, 1) != header.checksum ||
        mprotect(copy, size, PROT_READ) != 0) {
        munmap(copy, size);
        return false;
    }
    *file = CachedFile{bytes + sizeof header, payloadBytes, header.detail, copy, size};
    return true;
}

void releaseCachedFile(CachedFile* file) {
    if (file->mapping) munmap(file->mapping, file->mappedBytes);
    *file = CachedFile{};
}

void writeCachedFile(const char* kind, uint64_t key, uint64_t detail, const void* const* parts, const size_t* sizes,
                     int count) {
    const std::string path = cacheFolder();
    if (path.empty() || key == 0) return;
    const int folder = openTrustedFolder(path, true);
    if (folder < 0) return;
    const std::string name = cacheName(kind, key);
    std::string temporary;
    int descriptor = -1;
    std::random_device entropy;
    for (int attempt = 0; attempt < 16 && descriptor < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%06x", entropy() & 0xFFFFFFu);
        temporary = name + suffix;
        descriptor = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) {
        close(folder);
        return;
    }
    CacheHeader header{};
    std::memcpy(header.magic, fileMagic, 4);
    header.version = fileVersion;
    header.key = key;
    for (int k = 0; k < count; ++k) header.payloadBytes += sizes[k];
    header.detail = detail;
    header.checksum = cachedFileChecksum(&header, parts, sizes, count);
    bool written = writeAll(descriptor, &header, sizeof header);
    for (int k = 0; k < count && written; ++k) written = writeAll(descriptor, parts[k], sizes[k]);
    if (close(descriptor) != 0 || !written || renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        unlinkat(folder, temporary.c_str(), 0);
    } else {
        removeStaleFiles(folder, name, kind);
    }
    close(folder);
}

namespace {

// A file of spectra holds the loud folds' doubles, then the quiet folds'
// floats; its detail is the first quiet fold, which tells them apart.
size_t loudBytes(int quietFrom, size_t foldValues) { return sizeof(double) * foldValues * quietFrom; }

size_t quietBytes(int foldCount, int quietFrom, size_t foldValues) {
    return sizeof(float) * foldValues * (foldCount - quietFrom);
}

}  // namespace

uint64_t cachedSpectraKey(uint32_t tapCount, const void* description, size_t size) {
    return tapCount < cachedTapCount ? 0 : cacheKey(description, size);
}

bool readCachedSpectra(uint64_t key, int foldCount, size_t foldValues, CachedSpectra* spectra) {
    CachedFile file;
    if (!readCachedFile("spectra", key, &file)) return false;
    const bool fits = file.detail >= 1 && file.detail <= static_cast<uint64_t>(foldCount);
    const int from = fits ? static_cast<int>(file.detail) : 0;
    if (!fits || file.payloadBytes != loudBytes(from, foldValues) + quietBytes(foldCount, from, foldValues)) {
        releaseCachedFile(&file);
        return false;
    }
    const unsigned char* quiet = file.payload + loudBytes(from, foldValues);
    spectra->loud = reinterpret_cast<const double*>(file.payload);
    spectra->quiet = from < foldCount ? reinterpret_cast<const float*>(quiet) : nullptr;
    spectra->quietFrom = from;
    spectra->file = file;
    return true;
}

void writeCachedSpectra(uint64_t key, int foldCount, size_t foldValues, const CachedSpectra& spectra) {
    const void* parts[] = {spectra.loud, spectra.quiet};
    const size_t sizes[] = {loudBytes(spectra.quietFrom, foldValues),
                            quietBytes(foldCount, spectra.quietFrom, foldValues)};
    writeCachedFile("spectra", key, static_cast<uint64_t>(spectra.quietFrom), parts, sizes, spectra.quiet ? 2 : 1);
}

namespace {

// The taps' file of a record long enough to be cached, in memory: whether
// there is an intact one.
bool readTaps(const FilterRecord& record, FilterRecordHeader* recordHeader, CachedFile* file) {
    if (!record.bytes || record.size < sizeof(FilterRecordHeader)) return false;
    std::memcpy(recordHeader, record.bytes, sizeof *recordHeader);
    if (recordHeader->tapCount < cachedTapCount) return false;
    if (!readCachedFile("taps", cacheKey(record.bytes, record.size), file)) return false;
    if (file->payloadBytes == sizeof(double) * recordHeader->tapCount && file->detail == recordHeader->tapCount / 2 + 1)
        return true;
    releaseCachedFile(file);
    return false;
}

}  // namespace

bool readCachedTaps(const FilterRecord& record, FilterState* state, bool quiet) {
    FilterRecordHeader recordHeader;
    CachedFile file;
    if (!readTaps(record, &recordHeader, &file)) return false;
    auto* taps = static_cast<double*>(allocAligned(static_cast<int>(recordHeader.tapCount), ElementKind::double64));
    if (!taps) {
        releaseCachedFile(&file);
        return false;
    }
    std::memcpy(taps, file.payload, file.payloadBytes);
    releaseCachedFile(&file);
    char name[33];
    copyFilterName(record, name);
    // What a build prints.
    if (!quiet) std::printf("Using '%s'... transforming...\n", name);
    freeAligned(state->taps);
    state->header = recordHeader;
    state->taps = taps;
    state->halfLength = static_cast<int32_t>(recordHeader.tapCount / 2 + 1);
    return true;
}

bool takeCachedTaps(const FilterRecord& record, FilterState* state) {
    FilterRecordHeader recordHeader;
    CachedFile file;
    if (!readTaps(record, &recordHeader, &file)) return false;
    // Kept read-only for the rest of the process.
    state->header = recordHeader;
    state->taps = const_cast<double*>(reinterpret_cast<const double*>(file.payload));
    state->halfLength = static_cast<int32_t>(recordHeader.tapCount / 2 + 1);
    return true;
}

void writeCachedTaps(const FilterRecord& record, const FilterState& state) {
    if (state.header.tapCount < cachedTapCount || !state.taps || record.size < sizeof(FilterRecordHeader)) return;
    const void* parts[] = {state.taps};
    const size_t sizes[] = {sizeof(double) * state.header.tapCount};
    const uint64_t key = cacheKey(record.bytes, record.size);
    writeCachedFile("taps", key, static_cast<uint64_t>(state.halfLength), parts, sizes, 1);
}
