#include <cstdio>
#include <cstring>

#include "wav/wav.h"

namespace {

uint32_t readLe32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

// A quiet look at the head of a file: the sample rate of its first "fmt "
// chunk, without any of the reader's messages. Used before an existing file is
// replaced, so that a source can never be overwritten by a misread command line.
int wavPeekSampleRate(const char* path, uint32_t* sampleRate) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return -1;
    unsigned char head[12];
    int result = -2;
    if (std::fread(head, 1, 12, file) == 12 && std::memcmp(head, "RIFF", 4) == 0 &&
        std::memcmp(head + 8, "WAVE", 4) == 0) {
        // A handful of chunks is enough: "fmt " comes first in every file we write or read.
        for (int chunk = 0; chunk < 64; ++chunk) {
            unsigned char header[8];
            if (std::fread(header, 1, 8, file) != 8) break;
            uint32_t size = readLe32(header + 4);
            if (std::memcmp(header, "fmt ", 4) == 0) {
                unsigned char body[8];
                if (size >= 8 && std::fread(body, 1, 8, file) == 8) {
                    *sampleRate = readLe32(body + 4);
                    result = 0;
                }
                break;
            }
            if (fseeko(file, static_cast<off_t>(size) + (size & 1), SEEK_CUR) != 0) break;
        }
    }
    std::fclose(file);
    return result;
}
