#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
// After a C library header, which tells which library it is.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/frontEnd.h"
#include "app/convertFile.h"
#include "app/outputFile.h"
#include "quillon/quillon.h"

namespace {

// A QUILLON_ISA the program cannot follow: why, on standard error.
int refuseKernels(const char* best) {
    const char* wanted = std::getenv("QUILLON_ISA");
    bool named = false;
    for (const char* name : {"portable", "avx2", "avx512"}) named = named || std::strcmp(wanted, name) == 0;
    if (named)
        std::fprintf(stderr, "QUILLON_ISA=%s: this processor cannot run the %s kernels (the best it runs: %s).\n",
                     wanted, wanted, best);
    else
        std::fprintf(stderr, "QUILLON_ISA=%s is not a kernel variant: use portable, avx2 or avx512.\n", wanted);
    return QUILLON_KERNEL_VARIANT;
}

// The filter build and the FIR stage's set-up allocate and free blocks of tens
// of megabytes one after another, and a page fault costs microseconds. The heap
// is grown once, marked for huge pages and kept: every block, on any thread,
// then comes from memory faulted in 2 MB at a time, and only once.
// The tuning speaks to glibc's allocator, which keeps a freed block in the heap
// under these thresholds; with another C library the heap is left as it is.
void prepareHeap() {
    // Under an address-space limit the reserve would take the room the filter needs.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return;
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    mallopt(M_ARENA_MAX, 1);
    constexpr size_t reserve = size_t{256} << 20;
    constexpr uintptr_t hugePage = uintptr_t{2} << 20;
    void* block = std::malloc(reserve);
    if (!block) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + hugePage - 1) & ~(hugePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + reserve) & ~(hugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(block);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    // A QUILLON_ISA the program cannot follow stops it before any file is touched.
    int status = 0;
    const char* kernels = quillon_kernels(&status);
    if (status != 0) return refuseKernels(kernels);
    guardAgainstSignals();
    prepareHeap();
    return runFrontEnd(argc, argv, convertFile);
}
