/* Preloaded into the program under test: once QUILLON_FAIL_AFTER bytes have
   been asked of the stream of a file whose name ends in QUILLON_FAIL_NAME, the
   stream's descriptor is replaced by one whose reads fail with EIO (an
   unmapped address of /proc/self/mem), as a failing disk or a vanished network
   file system would make them fail. Only fread is watched: the program reads
   its input with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static size_t asked;

static int isWatched(FILE* stream) {
    const char* name = getenv("QUILLON_FAIL_NAME");
    char link[64], target[4096];
    if (!name) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return 0;
    target[length] = '\0';
    size_t suffix = strlen(name);
    return (size_t)length >= suffix && strcmp(target + length - suffix, name) == 0;
}

size_t fread(void* data, size_t size, size_t count, FILE* stream) {
    static size_t (*next)(void*, size_t, size_t, FILE*);
    if (!next) next = (size_t(*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
    const char* after = getenv("QUILLON_FAIL_AFTER");
    if (after && isWatched(stream)) {
        asked += size * count;
        if (asked > strtoull(after, NULL, 10)) {
            int failing = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
            if (failing >= 0) {
                dup2(failing, fileno(stream));
                close(failing);
                lseek(fileno(stream), 0, SEEK_SET);
            }
        }
    }
    return next(data, size, count, stream);
}
