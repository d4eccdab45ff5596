#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
// After a C library header, which tells which library it is.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/convertFile.h"
#include "app/exitStatus.h"
#include "app/frontEnd.h"
#include "app/outputFile.h"
#include "quillon/quillon.h"

namespace {

// A QUILLON_ISA the program cannot follow: why, on standard error.
int refuseKernels(const char* best) {
    const char* wanted = std::getenv("QUILLON_ISA");
    bool named = false;
    for (const char* name : {"portable", "avx2", "avx512", "neon"}) named = named || std::strcmp(wanted, name) == 0;
    if (named)
        std::fprintf(stderr, "QUILLON_ISA=%s: this processor cannot run the %s kernels (the best it runs: %s).\n",
                     wanted, wanted, best);
    else
        std::fprintf(stderr, "QUILLON_ISA=%s is not a kernel variant: use portable, avx2, avx512 or neon.\n", wanted);
    return QUILLON_KERNEL_VARIANT;
}

// The filter build and the FIR stage's set-up allocate and free blocks of tens
// of megabytes one after another. They all come from the heap, which keeps what
// is freed instead of giving it back, so that each is faulted in only once.
// (The heap is not marked for huge pages as a whole: with the taps and the
// stored spectra mapped from the cache, what is left is a few megabytes of
// buffers, and where freed memory goes back to the host a fresh huge page costs
// more to touch than small pages do; docs/performance.md has the measurement.
// The large blocks of a build still ask for huge pages themselves.)
// The tuning speaks to glibc's allocator, which keeps a freed block in the heap
// under these thresholds; with another C library the heap is left as it is.
void prepareHeap() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    mallopt(M_ARENA_MAX, 1);
#endif
}

// The cache of built taps and spectra, which the library keeps only where it
// is told: QUILLON_CACHE ("off" or empty: none), else $XDG_CACHE_HOME/quillon,
// else $HOME/.cache/quillon. Nothing is made outside a home that exists
// (root's HOME may name none). A folder the library refuses means no cache.
void nameCacheFolder() {
    const auto isFolder = [](const char* path) {
        struct stat info;
        return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
    };
    const char* named = std::getenv("QUILLON_CACHE");
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string folder;
    if (named)
        folder = std::strcmp(named, "off") == 0 ? "" : named;
    else if (xdg && xdg[0] == '/')
        folder = isFolder(xdg) ? std::string(xdg) + "/quillon" : "";
    else if (home && home[0] == '/')
        folder = isFolder(home) ? std::string(home) + "/.cache/quillon" : "";
    quillon_use_cache(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    // A QUILLON_ISA the program cannot follow stops it before any file is touched.
    int status = 0;
    const char* kernels = quillon_kernels(&status);
    if (status != 0) return exitStatusOf(refuseKernels(kernels));
    guardAgainstSignals();
    prepareHeap();
    nameCacheFolder();
    return exitStatusOf(runFrontEnd(argc, argv, convertFile));
}
