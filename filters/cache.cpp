// The cache of built data kept between runs. Building the Sharp filter's
// 1494243 taps (an inverse DFT of that length, about 100 MB of scratch) takes
// more than half of a conversion's set-up; its result is 12 MB. The FIR stage's
// stored spectra for a rate (up to 18 MB) take a few hundred transforms more.
// A run that built them keeps them in files of the cache directory, and later
// runs map them instead: the same bits, without the build and without fresh
// memory, whose first touch costs more on a virtual machine than the file's
// pages, which are already in the file system's cache.
//
// A file is named after its kind, the build ID of the code that made it (the
// program, or the shared library a program loaded) and a key of what it was
// built from, so a rebuilt program or library, or a changed record, never
// meets an old file. It holds a 64-byte header (with a checksum of the header
// and the payload) and the payload; a file that is short, long, damaged or of
// another key is ignored (and replaced by the next build). Writing a file
// removes those of other builds, and the oldest of its kind beyond a few.
// Files are written under a temporary name and renamed, so parallel runs never
// read half a file, and a file in use is never written in place. Only the
// user's own files in a folder of the user's own that nobody else may write
// are read or written (a shared, world-writable folder is not used). Every
// failure of the cache is silent: the data are then built.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dsp/vectors.h"
#include "filters/cache.h"
#include "filters/filters.h"

namespace {

constexpr char fileMagic[4] = {'Q', 'C', 'A', 'C'};
constexpr uint32_t fileVersion = 1;
// Files of one kind kept for one build: the spectra of every rate plan.
constexpr size_t keptFilesPerKind = 8;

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

// The GNU build ID of the object that holds this code, hashed; 0 when it has
// none. That is the program, or the shared library a program loaded: a program
// that embeds the library keeps the library's files, and a new build of the
// library never meets the files of an old one, whichever program runs it.
struct BuildIdSearch {
    uintptr_t address;  // of a function of this code
    uint64_t key;
};

int hashBuildId(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<BuildIdSearch*>(data);
    bool holdsThisCode = false;
    for (int s = 0; s < info->dlpi_phnum; ++s) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[s];
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && search->address >= start && search->address - start < segment.p_memsz)
            holdsThisCode = true;
    }
    if (!holdsThisCode) return 0;  // another object: the next one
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
                search->key = hashBytes(note + desc, header.n_descsz, 0x51A11011ull) | 1;
                return 1;
            }
            at = desc + ((header.n_descsz + 3) & ~3u);
        }
    }
    return 1;  // this code's object, without a build ID
}

uint64_t buildKey() {
    static const uint64_t key = [] {
        BuildIdSearch search{reinterpret_cast<uintptr_t>(&hashBuildId), 0};
        dl_iterate_phdr(hashBuildId, &search);
        return search.key;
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

// The file of kind and key: "<directory>/<kind>-<build>-<key>.bin", or "" when
// nothing is cached.
std::string cachePath(const char* kind, uint64_t key) {
    const std::string directory = cacheDirectory();
    if (directory.empty() || buildKey() == 0 || key == 0) return std::string();
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%016llx-%016llx.bin", kind, static_cast<unsigned long long>(buildKey()),
                  static_cast<unsigned long long>(key));
    return directory + name;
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

// Files of another build of the code would never be read again: removes
// them, and the oldest of kept's kind beyond keptFilesPerKind (whole files
// only; a temporary file being written has a suffix, and a file removed while
// another run maps it stays whole for that run).
void removeStaleFiles(const std::string& kept, const char* kind) {
    const size_t slash = kept.rfind('/');
    const std::string directory = kept.substr(0, slash), name = kept.substr(slash + 1);
    char build[24];
    std::snprintf(build, sizeof build, "-%016llx-", static_cast<unsigned long long>(buildKey()));
    const std::string mine = std::string(kind) + build;
    DIR* listing = opendir(directory.c_str());
    if (!listing) return;
    std::vector<std::pair<long long, std::string>> sameKind;  // modified, name
    while (const dirent* entry = readdir(listing)) {
        const std::string other = entry->d_name;
        const bool cached = (other.rfind("taps-", 0) == 0 || other.rfind("spectra-", 0) == 0) && other.size() > 4 &&
                            other.compare(other.size() - 4, 4, ".bin") == 0;
        if (!cached || other == name) continue;
        if (other.find(build) == std::string::npos) {
            unlinkat(dirfd(listing), other.c_str(), 0);
        } else if (other.rfind(mine, 0) == 0) {
            struct stat info;
            if (fstatat(dirfd(listing), other.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                const long long modified =
                    static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
                sameKind.emplace_back(modified, other);
            }
        }
    }
    // The file just written is one of those kept.
    const size_t excess = sameKind.size() + 1 > keptFilesPerKind ? sameKind.size() + 1 - keptFilesPerKind : 0;
    std::sort(sameKind.begin(), sameKind.end());
    for (size_t k = 0; k < excess; ++k) unlinkat(dirfd(listing), sameKind[k].second.c_str(), 0);
    closedir(listing);
}

}  // namespace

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
    if (buildKey() == 0 || cacheDirectory().empty()) return 0;
    return hashBytes(bytes, size, buildKey()) | 1;
}

int mapCachedFile(const char* kind, uint64_t key, CachedFile* file) {
    const std::string path = cachePath(kind, key);
    if (path.empty()) return -1;
    // Not blocking: whatever stands at the name (a FIFO too) is looked at, not waited for.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return -1;
    struct stat info;
    CacheHeader header;
    // The header first: a file of another kind, key or length is not mapped at all.
    const bool usable = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && isPrivate(info) &&
                        isPrivateDirectory(path.substr(0, path.rfind('/'))) &&
                        pread(descriptor, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                        std::memcmp(header.magic, fileMagic, 4) == 0 && header.version == fileVersion &&
                        header.key == key && header.payloadBytes == static_cast<uint64_t>(info.st_size) - sizeof header;
    const size_t size = usable ? static_cast<size_t>(info.st_size) : 0;
    // Mapped whole at once: its pages are already in the file system's cache.
    void* mapping = usable ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor, 0) : MAP_FAILED;
    close(descriptor);
    if (mapping == MAP_FAILED) return -1;
    const auto* bytes = static_cast<const unsigned char*>(mapping);
    const void* payload = bytes + sizeof header;
    const size_t payloadBytes = size - sizeof header;
    // The header again, as mapped, then the checksum of both.
    if (std::memcmp(bytes, &header, sizeof header) != 0 ||
        cachedFileChecksum(bytes, &payload, &payloadBytes, 1) != header.checksum) {
        munmap(mapping, size);
        return -1;
    }
    *file = CachedFile{bytes + sizeof header, payloadBytes, header.detail, mapping, size};
    return 0;
}

void unmapCachedFile(CachedFile* file) {
    if (file->mapping) munmap(file->mapping, file->mappedBytes);
    *file = CachedFile{};
}

void writeCachedFile(const char* kind, uint64_t key, uint64_t detail, const void* const* parts, const size_t* sizes,
                     int count) {
    const std::string path = cachePath(kind, key);
    if (path.empty()) return;
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!makeDirectories(directory) || !isPrivateDirectory(directory)) return;
    std::string temporary = path + ".XXXXXX";
    const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return;
    CacheHeader header{};
    std::memcpy(header.magic, fileMagic, 4);
    header.version = fileVersion;
    header.key = key;
    for (int k = 0; k < count; ++k) header.payloadBytes += sizes[k];
    header.detail = detail;
    header.checksum = cachedFileChecksum(&header, parts, sizes, count);
    bool written = writeAll(descriptor, &header, sizeof header);
    for (int k = 0; k < count && written; ++k) written = writeAll(descriptor, parts[k], sizes[k]);
    if (close(descriptor) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return;
    }
    removeStaleFiles(path, kind);
}

namespace {

// The taps' file of a record long enough to be cached, mapped.
int mapTaps(const FilterRecord& record, FilterRecordHeader* recordHeader, CachedFile* file) {
    if (!record.bytes || record.size < sizeof(FilterRecordHeader)) return -1;
    std::memcpy(recordHeader, record.bytes, sizeof *recordHeader);
    if (recordHeader->tapCount < cachedTapCount) return -1;
    if (mapCachedFile("taps", cacheKey(record.bytes, record.size), file) != 0) return -1;
    if (file->payloadBytes == sizeof(double) * recordHeader->tapCount && file->detail == recordHeader->tapCount / 2 + 1)
        return 0;
    unmapCachedFile(file);
    return -1;
}

}  // namespace

int readCachedTaps(const FilterRecord& record, FilterState* state, bool quiet) {
    FilterRecordHeader recordHeader;
    CachedFile file;
    if (mapTaps(record, &recordHeader, &file) != 0) return -1;
    auto* taps = static_cast<double*>(allocAligned(static_cast<int>(recordHeader.tapCount), ElementKind::double64));
    if (!taps) {
        unmapCachedFile(&file);
        return -1;
    }
    std::memcpy(taps, file.payload, file.payloadBytes);
    unmapCachedFile(&file);
    char name[33];
    copyFilterName(record, name);
    // What a build prints.
    if (!quiet) std::printf("Using '%s'... transforming...\n", name);
    freeAligned(state->taps);
    state->header = recordHeader;
    state->taps = taps;
    state->halfLength = static_cast<int32_t>(recordHeader.tapCount / 2 + 1);
    return 0;
}

int mapCachedTaps(const FilterRecord& record, FilterState* state) {
    FilterRecordHeader recordHeader;
    CachedFile file;
    if (mapTaps(record, &recordHeader, &file) != 0) return -1;
    // Never written: the pages stay the file's, shared with every other run.
    state->header = recordHeader;
    state->taps = const_cast<double*>(reinterpret_cast<const double*>(file.payload));
    state->halfLength = static_cast<int32_t>(recordHeader.tapCount / 2 + 1);
    return 0;
}

void writeCachedTaps(const FilterRecord& record, const FilterState& state) {
    if (state.header.tapCount < cachedTapCount || !state.taps || record.size < sizeof(FilterRecordHeader)) return;
    const void* parts[] = {state.taps};
    const size_t sizes[] = {sizeof(double) * state.header.tapCount};
    const uint64_t key = cacheKey(record.bytes, record.size);
    writeCachedFile("taps", key, static_cast<uint64_t>(state.halfLength), parts, sizes, 1);
}
