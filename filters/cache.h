// The cache of built data kept between runs (filters/cache.cpp): the taps of
// long filters and the FIR stage's stored spectra. Each is a file of the cache
// folder the caller named, found by a key of the code's build and of what it
// was built from, and read whole into memory of the process's own, checked
// there and kept read-only: nothing done to the file later reaches it.
#pragma once
#include <cstddef>
#include <cstdint>

// An intact file of the cache, in memory for as long as it is used.
struct CachedFile {
    const unsigned char* payload = nullptr;  // 64-byte aligned
    size_t payloadBytes = 0;
    uint64_t detail = 0;  // what its writer kept beside the payload
    void* mapping = nullptr;
    size_t mappedBytes = 0;
};

// Data made from fewer taps than this build in less time than a file of them
// takes to check: only longer filters' taps and stored spectra are kept.
constexpr uint32_t cachedTapCount = 1u << 17;

// Names the cache folder of the process (null or "": none, as when never
// called). False (and no cache) when the way to it is not trusted: a link of
// another user, or one in a folder others may write, a folder on the way that
// others may write, or a cache folder that is not the user's alone.
bool useCacheFolder(const char* folder);
// The key of data this build of the code makes from these bytes; 0 when
// nothing is cached (no cache folder named).
uint64_t cacheKey(const void* bytes, size_t size);
// Reads the file of kind and key into memory: true with file filled in, false
// when there is no intact file of this build and key that only the user could
// have put there (nothing is printed).
bool readCachedFile(const char* kind, uint64_t key, CachedFile* file);
void releaseCachedFile(CachedFile* file);
// Keeps the parts, one after the other, as the payload of the file of kind and
// key. Removes the cache's own files of other builds of the code, and the
// oldest of its kind beyond a few. Silent on failure: a run without its cache
// only builds.
void writeCachedFile(const char* kind, uint64_t key, uint64_t detail, const void* const* parts, const size_t* sizes,
                     int count);
// The checksum a file carries in its header: of the header's first 32 bytes
// and of the payload, however it is cut into parts.
uint64_t cachedFileChecksum(const void* header, const void* const* parts, const size_t* sizes, int count);

// The FIR stage's stored spectra as the cache keeps them: foldCount folds of
// foldValues values each, the first quietFrom of them (at least one) as
// doubles, the rest as floats.
struct CachedSpectra {
    const double* loud = nullptr;
    const float* quiet = nullptr;  // null when every fold is loud
    int quietFrom = 0;
    CachedFile file;  // what holds both; released with releaseCachedFile
};
// The key of the spectra made from filter taps of tapCount and from the bytes
// that describe everything else they depend on; 0 when they are not cached
// (shorter filters, or no cache folder named).
uint64_t cachedSpectraKey(uint32_t tapCount, const void* description, size_t size);
// The spectra of key: true with spectra filled in, false when there is no
// intact file of them of this shape.
bool readCachedSpectra(uint64_t key, int foldCount, size_t foldValues, CachedSpectra* spectra);
// Keeps the spectra of key. Silent on failure, as writeCachedFile.
void writeCachedSpectra(uint64_t key, int foldCount, size_t foldValues, const CachedSpectra& spectra);
