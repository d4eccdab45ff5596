#include <malloc.h>

#include "app/frontEnd.h"
#include "engine/convert.h"

int main(int argc, char** argv) {
    // The filter build and the FIR stage's set-up allocate and free blocks of
    // tens of megabytes one after another; kept in the heap instead of being
    // returned to the system, their pages are touched (and faulted in) once.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    return runFrontEnd(argc, argv, convertFile);
}
