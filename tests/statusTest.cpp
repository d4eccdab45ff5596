// Failures reported as what they are: each layer's status reaches the caller,
// and the program's exit, without being read as another's.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/exitStatus.h"
#include "app/programme.h"
#include "quillon/status.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each status of the table, as its header declares it, is told apart from
// every other by its text and by the program's exit status; a code outside
// the table says so.
TEST(Status, EveryStatusHasItsOwnTextAndExitStatus) {
    const std::vector<DeclaredStatus> table = declaredStatuses(std::string(QUILLON_SOURCE_DIR) +
                                                               "/include/quillon/status.h");
    ASSERT_FALSE(table.empty());
    std::set<std::string> texts;
    std::set<int> exits;
    for (const DeclaredStatus& status : table) {
        SCOPED_TRACE(status.name);
        const std::string text = quillon_status_text(status.value);
        EXPECT_NE(text, "unknown status");
        EXPECT_TRUE(texts.insert(text).second) << "another status has the text " << text;
        // The shell's view: 0 for success, a failure's 256 + status within 1 ... 255.
        const int exit = exitStatusOf(status.value);
        EXPECT_EQ(exit, status.value == QUILLON_OK ? 0 : 256 + status.value);
        EXPECT_TRUE(status.value == QUILLON_OK ? exit == 0 : exit >= 1 && exit <= 255) << exit;
        EXPECT_TRUE(exits.insert(exit).second) << "another status exits with " << exit;
    }
    for (int outside : {1, -3, -14, -252, -256})
        EXPECT_STREQ(quillon_status_text(outside), "unknown status") << outside;
}

// A call the front end never makes is a fault of the program's own, reported
// as one, not as a library's bad argument (which no exit status documents).
TEST(Status, AnAlbumOfNoTracksIsAnInternalFault) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(convertAlbum({}, {}, RunSettings{}), QUILLON_INTERNAL);
    EXPECT_EQ(convertAlbum({"a.wav", "b.wav"}, {"a-out.wav"}, RunSettings{}), QUILLON_INTERNAL);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "Internal error"));
}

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
