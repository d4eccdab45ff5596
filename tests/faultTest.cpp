// Faults met by the real program: full disks, missing or locked directories,
// unreadable inputs, misread command lines and interruptions. Each gives a
// clear message and a non-zero status, and nothing is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

struct Exit {
    int status = 0;      // the shell's view: 0 ... 255
    int signal = 0;      // the signal that ended the program, if any
    std::string output;  // standard output and standard error together
};

// Runs quillon with arguments; asUser drops root's rights first (setpriv), so
// permission faults are real even when the suite runs as root.
pid_t launch(const std::vector<std::string>& args, const std::string& capture, bool asUser = false,
             const std::vector<int>& ignored = {}) {
    std::vector<std::string> command;
    if (asUser) command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The emulator of a cross build, with its arguments, goes first.
    std::istringstream runner(QUILLON_RUNNER);
    for (std::string word; runner >> word;) command.push_back(word);
    command.push_back(QUILLON_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        for (int signalNumber : ignored) signal(signalNumber, SIG_IGN);
        // Crashes the tests cause leave no core files.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        std::vector<char*> argv;
        for (std::string& arg : command) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

Exit finish(pid_t pid, const std::string& capture) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    Exit result;
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
    std::vector<uint8_t> bytes = readBytes(capture);
    result.output.assign(bytes.begin(), bytes.end());
    return result;
}

Exit runQuillon(const ScratchDir& dir, const std::vector<std::string>& args, bool asUser = false) {
    std::string capture = dir.path + ".log";
    Exit result = finish(launch(args, capture, asUser), capture);
    unlink(capture.c_str());
    return result;
}

// A 16-bit WAV file of a quiet ramp; dataSize, when given, replaces the data chunk's size word.
std::vector<uint8_t> wavFile(uint32_t rate, int channels, uint32_t frames, uint32_t dataSize = 0) {
    std::vector<int32_t> ramp;
    for (uint32_t k = 0; k < frames * channels; ++k) ramp.push_back(static_cast<int32_t>((k % 200) * 10));
    std::vector<uint8_t> bytes = buildWavBytes(makeFormat(1, static_cast<uint16_t>(channels), rate, 16), {},
                                               intSampleBytes(ramp, 2));
    if (dataSize) {
        std::vector<uint8_t> size;
        appendLe32(size, dataSize);
        std::copy(size.begin(), size.end(), bytes.begin() + 40);
    }
    return bytes;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A conversion into output fed through a FIFO that falls silent mid-file, then
// ended by signalNumber.
Exit interruptMidFile(const ScratchDir& dir, const std::string& output, int signalNumber) {
    std::string fifo = dir.file("feed.wav");
    if (mkfifo(fifo.c_str(), 0644) != 0) return {};
    std::string capture = dir.path + ".log";
    pid_t pid = launch({"/f1", fifo, output}, capture);
    int feed = open(fifo.c_str(), O_WRONLY);
    // Three blocks' worth of a file ten times as long, then silence on the
    // pipe: the run, which opened its output before reading, has taken all
    // but the pipe's buffer when the write returns, and waits mid-file.
    std::vector<uint8_t> head = wavFile(96000, 2, 300000, 4 * 3000000);
    const bool fed = write(feed, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    kill(pid, signalNumber);
    Exit exit = finish(pid, capture);
    close(feed);
    unlink(capture.c_str());
    unlink(fifo.c_str());
    if (!fed) exit.output += "\n(the FIFO did not take the input's head)";
    return exit;
}

class Faults : public testing::Test {
   protected:
    ScratchDir dir;
    std::vector<uint8_t> input = wavFile(96000, 2, 20000);
    void SetUp() override {
        chmod(dir.path.c_str(), 0777);
        writeBytes(dir.file("in.wav"), input);
        chmod(dir.file("in.wav").c_str(), 0644);
    }
    // Whether the program can run without root's rights here (the build tree
    // may lie where other users cannot reach it).
    bool canDropRights() {
        if (access("/usr/bin/setpriv", X_OK) != 0) return false;
        return runQuillon(dir, {"--version"}, true).status == 0;
    }
};

TEST_F(Faults, DiskFull) {
    Exit exit = runQuillon(dir, {"/f1", dir.file("in.wav"), "/dev/full"});
    EXPECT_EQ(exit.status, 256 - 9);
    EXPECT_NE(exit.output.find("Failed to write output file /dev/full!"), std::string::npos) << exit.output;
}

TEST_F(Faults, OutputCannotBeCreated) {
    if (!canDropRights()) GTEST_SKIP() << "cannot run the program without root's rights here";
    mkdir(dir.file("locked").c_str(), 0555);
    struct Case {
        std::string output;
        bool asUser;
    };
    for (const Case& c : {Case{dir.file("missing/out.wav"), false}, Case{dir.file("locked/out.wav"), true}}) {
        Exit exit = runQuillon(dir, {"/f1", dir.file("in.wav"), c.output}, c.asUser);
        EXPECT_EQ(exit.status, 256 - 2) << c.output;
        EXPECT_NE(exit.output.find("Failed to open output file " + c.output + "!"), std::string::npos) << exit.output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("locked")));
}

TEST_F(Faults, InputCannotBeRead) {
    if (!canDropRights()) GTEST_SKIP() << "cannot run the program without root's rights here";
    writeBytes(dir.file("secret.wav"), input);
    chmod(dir.file("secret.wav").c_str(), 0000);
    mkdir(dir.file("folder.wav").c_str(), 0755);
    struct Case {
        std::string input;
        bool asUser;
    };
    for (const Case& c : {Case{dir.file("secret.wav"), true}, Case{dir.file("folder.wav"), false}}) {
        Exit exit = runQuillon(dir, {"/f1", c.input, dir.file("out.wav")}, c.asUser);
        EXPECT_EQ(exit.status, 256 - 1) << c.input;
        EXPECT_NE(exit.output.find("Failed to open input file " + c.input + "!"), std::string::npos) << exit.output;
    }
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

TEST_F(Faults, SourcesAreNeverOverwritten) {
    // The output naming the input, and the shell's expansion of an unquoted
    // *.wav handing a second source over as the output name.
    writeBytes(dir.file("second.wav"), wavFile(48000, 1, 100));
    Exit same = runQuillon(dir, {"/f1", dir.file("in.wav"), dir.file("in.wav")});
    EXPECT_EQ(same.status, 256 - 2);
    Exit glob = runQuillon(dir, {"/f1", dir.file("in.wav"), dir.file("second.wav")});
    EXPECT_EQ(glob.status, 256 - 2);
    EXPECT_NE(glob.output.find("Refusing to overwrite " + dir.file("second.wav") + ": it is not a 44.1 kHz WAV file."),
              std::string::npos);
    EXPECT_EQ(readBytes(dir.file("in.wav")), input);
    EXPECT_EQ(readBytes(dir.file("second.wav")), wavFile(48000, 1, 100));
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"in.wav", "second.wav"}));
}

TEST_F(Faults, TruncatedInputsConvertWhatTheyHold) {
    std::vector<uint8_t> truncated = input;
    truncated.resize(44 + 4 * 5000);
    writeBytes(dir.file("cut.wav"), truncated);
    Exit exit = runQuillon(dir, {"/f1", dir.file("cut.wav"), dir.file("out.wav")});
    EXPECT_EQ(exit.status, 0) << exit.output;
    EXPECT_NE(exit.output.find("ends early: 5000 of 20000 frames present."), std::string::npos) << exit.output;
    EXPECT_EQ(readBytes(dir.file("out.wav")).size(), 44u + 4 * (5000 * 147 / 320) + outputMarkBytes().size());
}

// A conversion fed through a pipe that stops mid-file, then ended by every
// signal whose default is to end the process, SIGKILL and a crash's SIGABRT
// (a double free's) too: the earlier output stays as it was and no temporary
// file is left. (A sanitizer build takes SIGSEGV for its own.)
TEST_F(Faults, InterruptionLeavesNothingBehind) {
    std::vector<uint8_t> previous = markedOutputBytes(1, 10);
    for (int signalNumber :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,  // handled
          SIGKILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        // Only a file without a name is beyond the reach of what no handler sees.
        const bool unhandled = signalNumber == SIGKILL || signalNumber == SIGABRT;
        if (unhandled && !holdsUnnamedFiles(dir.path)) continue;
        writeBytes(dir.file("out.wav"), previous);
        Exit exit = interruptMidFile(dir, dir.file("out.wav"), signalNumber);
        EXPECT_EQ(exit.signal, signalNumber) << exit.output;
        EXPECT_EQ(readBytes(dir.file("out.wav")), previous);
        EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"in.wav", "out.wav"}));
    }
}

// A signal ignored when the program started (nohup, a background job) stays
// ignored: the conversion goes on to its end.
TEST_F(Faults, SignalsIgnoredAtStartStayIgnored) {
    std::string fifo = dir.file("feed.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string capture = dir.path + ".log";
    pid_t pid = launch({"/f1", fifo, dir.file("out.wav")}, capture, false, {SIGHUP, SIGINT});
    int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    std::vector<uint8_t> bytes = wavFile(96000, 2, 150000);
    // The write returns once the run has taken all but the pipe's buffer.
    ASSERT_EQ(write(feed, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
    kill(pid, SIGHUP);
    kill(pid, SIGINT);
    usleep(100000);
    ASSERT_EQ(write(feed, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2),
              static_cast<ssize_t>(bytes.size() - bytes.size() / 2));
    close(feed);
    Exit exit = finish(pid, capture);
    unlink(capture.c_str());
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, 0) << exit.output;
    EXPECT_EQ(readBytes(dir.file("out.wav")).size(), 44u + 4 * (150000 * 147 / 320) + outputMarkBytes().size());
}

// A temporary that a killed run left (its name, and nobody holding the lock
// that its writer held throughout) is removed by the next run that writes in
// its folder; one that a live run holds, and every file that is not provably
// such a leftover, stays.
TEST_F(Faults, TemporariesOfDeadRunsAreRemoved) {
    struct Leftover {
        const char* name;
        const char* make;
        bool removed;
    };
    const Leftover leftovers[] = {
        {".quillon-Dead0001.part", ": > .quillon-Dead0001.part", true},
        {".quillon-Dead0002.part", "head -c 5000 in.wav > .quillon-Dead0002.part && chmod 200 .quillon-Dead0002.part",
         true},
        {".quillon-Live0001.part", ": > .quillon-Live0001.part", false},  // held locked below
        {".quillon-Ab12Cd", ": > .quillon-Ab12Cd", false},  // an earlier version's name: its writer is unknown
        {".quillon-Dead0001.part~", ": > .quillon-Dead0001.part~", false},
        {".quillon-Dead_001.part", ": > .quillon-Dead_001.part", false},
        {"quillon-Dead0003.part", ": > quillon-Dead0003.part", false},
        {".quillon-Link0001.part", "ln -s in.wav .quillon-Link0001.part", false},
        {".quillon-Fold0001.part", "mkdir .quillon-Fold0001.part", false},
        {".quillon-Twin0001.part", ": > .quillon-Twin0001.part && ln .quillon-Twin0001.part twin", false},
        {".quillon-Else0001.part", ": > .quillon-Else0001.part && chown 65534 .quillon-Else0001.part", false},
        {"other", "mkdir other && : > other/.quillon-Dead0004.part", false},  // a folder the run does not write in
    };
    for (const Leftover& leftover : leftovers) {
        if (std::strstr(leftover.make, "chown") && geteuid() != 0) continue;
        ASSERT_EQ(runShell(dir, leftover.make).status, 0) << leftover.name;
    }
    const int live = open(dir.file(".quillon-Live0001.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    std::vector<std::string> expected = entries(dir.path);
    for (const Leftover& leftover : leftovers)
        if (leftover.removed) std::erase(expected, std::string(leftover.name));
    expected.push_back("out.wav");
    std::sort(expected.begin(), expected.end());

    Exit exit = runQuillon(dir, {"/f1", dir.file("in.wav"), dir.file("out.wav")});
    close(live);
    EXPECT_EQ(exit.status, 0) << exit.output;
    EXPECT_EQ(entries(dir.path), expected);
    EXPECT_TRUE(fileExists(dir.file("other/.quillon-Dead0004.part")));
}

// A FUSE mount (bindfs) of a folder for as long as it lives; path is empty
// when none can be made here.
struct FuseMount {
    const ScratchDir& dir;
    std::string path;
    explicit FuseMount(const ScratchDir& scratch) : dir(scratch) {
        if (runShell(dir, "mkdir real mount && bindfs real mount").status == 0) path = dir.file("mount");
    }
    ~FuseMount() {
        if (!path.empty()) runShell(dir, "umount mount || fusermount -u mount");
    }
};

// Where the file system has no files without a name (a FUSE mount here), the
// output is written under a hidden name beside it with the same promises: an
// earlier output is replaced whole, a signal leaves no temporary behind, and
// SIGKILL leaves the earlier output as it was. The temporary that SIGKILL
// leaves there stays: on such a file system a run on another machine may hold
// one locked out of sight.
TEST_F(Faults, FoldersWithoutUnnamedFilesGetAHiddenTemporary) {
    FuseMount mount(dir);
    if (mount.path.empty()) GTEST_SKIP() << "no bindfs here, or FUSE cannot be mounted";
    if (holdsUnnamedFiles(mount.path)) GTEST_SKIP() << "this FUSE mount holds files without a name";
    const std::string out = mount.path + "/out.wav";
    writeBytes(out, markedOutputBytes(1, 10));
    Exit reference = runQuillon(dir, {"/f1", dir.file("in.wav"), dir.file("ref.wav")});
    Exit replaced = runQuillon(dir, {"/f1", dir.file("in.wav"), out});
    ASSERT_EQ(reference.status, 0) << reference.output;
    EXPECT_EQ(replaced.status, 0) << replaced.output;
    const std::vector<uint8_t> written = readBytes(dir.file("ref.wav"));
    EXPECT_EQ(readBytes(out), written);
    EXPECT_EQ(entries(mount.path), std::vector<std::string>{"out.wav"});

    Exit interrupted = interruptMidFile(dir, out, SIGTERM);
    EXPECT_EQ(interrupted.signal, SIGTERM) << interrupted.output;
    EXPECT_EQ(readBytes(out), written);
    EXPECT_EQ(entries(mount.path), std::vector<std::string>{"out.wav"});

    Exit killed = interruptMidFile(dir, out, SIGKILL);
    EXPECT_EQ(killed.signal, SIGKILL) << killed.output;
    EXPECT_EQ(readBytes(out), written);
    Exit again = runQuillon(dir, {"/f1", dir.file("in.wav"), out});
    EXPECT_EQ(again.status, 0) << again.output;
    const std::vector<std::string> left = entries(mount.path);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".quillon-", 0), 0u) << left[0];
    EXPECT_EQ(left[1], "out.wav");
}

}  // namespace
