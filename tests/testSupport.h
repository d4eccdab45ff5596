// Small helpers shared by the tests: a scratch directory per test and files
// written from bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A fresh empty directory under the system's temporary directory, removed by the destructor.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);
bool fileExists(const std::string& path);

// One status of the public table, as its header declares it.
struct DeclaredStatus {
    std::string name;  // QUILLON_...
    int value;
};
// Every status the header at path (quillon/status.h) declares, in its order:
// tests that hold for each status follow the table as it grows.
std::vector<DeclaredStatus> declaredStatuses(const std::string& path);

// What a shell script run through the program left.
struct Shell {
    int status = -1;  // the shell's status; 128 + N for a signal
    std::string out;
    std::string err;
    double cpuSeconds = 0.0;  // user and system time of the script and what it ran
};

// Runs a bash script in dir, with $Q naming the program and nothing on
// standard input; extra environment settings ("NAME=value") are added.
Shell runShell(const ScratchDir& dir, const std::string& script, const std::vector<std::string>& environment = {});

// Whether files without a name (O_TMPFILE) can be made in folder: there the
// program's output has no name at all until it is put in place.
bool holdsUnnamedFiles(const std::string& folder);

// Whether the program can run without root's rights (as user 65534, through
// setpriv) from dir: the build tree may lie where other users cannot reach it.
bool canDropRights(const ScratchDir& dir);

// Writes tagged.flac (title, artist, album, date) and tagged.aiff (title,
// author, copyright, comment; 24-bit) from in.wav with ffmpeg. (ffmpeg writes
// a FLAC file's comment as a DESCRIPTION tag, which libsndfile does not read.)
inline constexpr const char* taggedMastersScript =
    "ffmpeg -nostdin -loglevel error -i in.wav -metadata title='Take 7' -metadata artist=Quartet -metadata date=2026 "
    "-metadata album=Sessions tagged.flac && "
    "ffmpeg -nostdin -loglevel error -i in.wav -metadata title='Take 7' -metadata author=Quartet "
    "-metadata copyright='Desk A' -metadata comment='Second half' -c:a pcm_s24be tagged.aiff";

// The threads of this process, as /proc/self/status counts them (-1 unread).
int processThreads();
// The same once a thread that was joined has also left the kernel's count,
// which may lag the join for a moment on a loaded machine: the count when it
// reaches `expected`, or the count after ten seconds.
int processThreadsOnceSettled(int expected);
// The count before a test starts threads of its own, after one thread was
// started and joined: a runtime that starts a thread of its own beside the
// first (ThreadSanitizer's) has done so by then.
int processThreadsBeforeStarting();
