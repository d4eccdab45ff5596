// Failures reported as what they are: each layer's status reaches the caller,
// and the program's exit, without being read as another's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillon/status.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An input of no frames with a comment longer than a stream's buffer: its
// empty output is written whole at once, chunks and all, so that standard
// output on a full device fails while the header is being written.
TEST(Status, AHeaderThatCannotBeWrittenIsAWriteFailure) {
    ScratchDir dir;
    std::vector<uint8_t> comment = {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T'};
    appendLe32(comment, 20000);
    comment.insert(comment.end(), 19999, 'x');
    comment.push_back(0);
    writeBytes(dir.file("empty.wav"), buildWavBytes(makeFormat(1, 2, 48000, 16), {{"LIST", comment}}, {}));
    const Shell shell = runShell(dir, "\"$Q\" /f1 empty.wav - > /dev/full");
    EXPECT_EQ(shell.status, 256 + QUILLON_WRITE_FAILED) << shell.err;
    EXPECT_TRUE(contains(shell.err, "Failed to create wave file -.\n")) << shell.err;
}

}  // namespace
