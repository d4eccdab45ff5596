#include "app/outputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/threads.h"
#include "wav/soundOutput.h"
#include "quillon/status.h"
#include "quillon/version.h"

namespace {

// The temporary output of the running conversion, removed when a signal ends
// the process or memory runs out.
std::atomic<const char*> pendingTemporary{nullptr};

// Standard output as it was at start, when the output is written there; the
// process's own standard output then carries the messages of standard error.
int standardOutput = -1;
std::string standardOutputName;
// Standard output was closed when the program started (it is /dev/null now).
bool standardOutputClosed = false;
bool quiet = false;

void removePendingAndDie(int signalNumber) {
    const char* path = pendingTemporary.load();
    if (path) unlink(path);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void failOutOfMemory() {
    const char* path = pendingTemporary.load();
    if (path) unlink(path);
    std::fprintf(stderr, "Out of memory!\n");
    _exit(256 - 10);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The operating system's reason, beside the message that says what failed.
void reportReason(const char* path, int error) {
    if (error) std::fprintf(stderr, "%s: %s\n", path, std::strerror(error));
}

int failToOpen(const char* path, int error) {
    std::fprintf(stderr, "Failed to open output file %s!\n", path);
    reportReason(path, error);
    return QUILLON_OUTPUT_REFUSED;
}

int refuse(const char* path, const char* reason, int error = 0) {
    std::fprintf(stderr, "Refusing to overwrite %s: %s.\n", path, reason);
    reportReason(path, error);
    return QUILLON_OUTPUT_REFUSED;
}

// Follows symbolic links to the file they finally name, which may not exist
// yet; a link is never what gets replaced.
std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        char target[4096];
        ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0) break;
        target[length] = '\0';
        size_t slash = current.rfind('/');
        current = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                                 : current.substr(0, slash + 1) + target;
    }
    return current;
}

// An earlier output: a WAV, AIFF or FLAC file at 44.1 kHz that names Quillon
// as its maker, and that its user may write. A reference master made
// elsewhere, or a file made read-only, is left alone.
int checkReplaceable(const char* outputPath, const std::string& finalPath, const struct stat& existing,
                     SoundContainer container) {
    SoundPeek peek;
    const int status = soundPeekFile(finalPath.c_str(), QUILLON_SOFTWARE_PREFIX, &peek);
    if (status == -1) return refuse(outputPath, "it cannot be read", errno);
    const std::string kind = std::string("44.1 kHz ") + soundContainerName(status == 0 && peek.written ? peek.container : container);
    if (status != 0 || !peek.written || peek.rate != 44100)
        return refuse(outputPath, ("it is not a " + kind + " file").c_str());
    if (!peek.marked) return refuse(outputPath, ("it is a " + kind + " file that Quillon did not write").c_str());
    if ((existing.st_mode & 0222) == 0 || faccessat(AT_FDCWD, finalPath.c_str(), W_OK, AT_EACCESS) != 0)
        return refuse(outputPath, "it is write-protected");
    return 0;
}

// A rename in a directory with the sticky bit replaces only a file of one's
// own (or in a directory of one's own).
bool renameAllowed(const std::string& directory, const struct stat& existing) {
    struct stat info;
    if (stat(directory.c_str(), &info) != 0 || !(info.st_mode & S_ISVTX)) return true;
    const uid_t user = geteuid();
    return user == 0 || existing.st_uid == user || info.st_uid == user;
}

// The replacement keeps the owner and group of the file it replaces where the
// user may give them: root may (a user's output stays the user's), anyone may
// keep a group of their own. Otherwise it is the user's, as a new file is.
void keepOwnership(int descriptor, const struct stat& existing) {
    if (fchown(descriptor, existing.st_uid, existing.st_gid) == 0) return;
    if (fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid) == 0) return;
}

bool isSeekableFile(int descriptor) {
    struct stat info;
    return fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && lseek(descriptor, 0, SEEK_CUR) >= 0;
}

int openDirectly(int descriptor, const char* outputPath, OutputFile* out) {
    if (descriptor < 0) return failToOpen(outputPath, errno);
    out->file = fdopen(descriptor, "wb");
    if (!out->file) {
        int error = errno;
        close(descriptor);
        return failToOpen(outputPath, error);
    }
    out->seekable = isSeekableFile(descriptor);
    return 0;
}

void awaitFlusher(OutputFile* out) {
    if (out->flusher.joinable()) out->flusher.join();
}

// A temporary file that cannot be removed (its folder made read-only on the
// way) is named, so that nobody has to hunt for hundreds of megabytes.
void removeTemporary(const std::string& path) {
    if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return;
    const int error = errno;
    std::fprintf(stderr, "Could not remove the temporary file %s: %s\n", path.c_str(), std::strerror(error));
}

void dropTemporary(OutputFile* out) {
    removeTemporary(out->temporaryPath);
    pendingTemporary.store(nullptr);
}

}  // namespace

OutputFile::~OutputFile() { awaitFlusher(this); }

void openStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free descriptor: this one.
        const int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened != descriptor && opened >= 0) close(opened);
        if (descriptor == STDOUT_FILENO) standardOutputClosed = true;
    }
}

void routeMessagesFor(const char* outputName) {
    if (!outputName) return;
    struct stat target, current;
    bool found = stat(outputName, &target) == 0;
    bool isStandardOutput = std::strcmp(outputName, "-") == 0 ||
                            (found && fstat(STDOUT_FILENO, &current) == 0 && sameFile(target, current));
    bool isStream = isStandardOutput || (found && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode));
    if (!isStream) return;
    std::fflush(stdout);
    if (isStandardOutput) {
        if (standardOutput < 0) standardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        standardOutputName = outputName;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

void silenceInformation() {
    quiet = true;
    std::fflush(stdout);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0) return;
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
}

bool informationSilenced() { return quiet; }

void guardAgainstSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::set_new_handler(failOutOfMemory);
    // SIGBUS too: a mapped file of the cache cut short under a running conversion.
    for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGBUS}) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = signalNumber == SIGPIPE || signalNumber == SIGXFSZ ? SIG_IGN : removePendingAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

int openOutputFile(const char* outputPath, const struct stat& inputInfo, SoundContainer container, OutputFile* out) {
    out->name = outputPath;
    out->finalPath = outputPath;
    if (outputPath[0] == '\0') return failToOpen(outputPath, ENOENT);
    if (standardOutput >= 0 && standardOutputName == outputPath) {
        if (standardOutputClosed) {
            std::fprintf(stderr, "Standard output is closed: there is nowhere to write %s.\n", outputPath);
            return QUILLON_OUTPUT_REFUSED;
        }
        // Standard output may be the input itself (quillon t.wav - >>t.wav).
        struct stat written;
        if (fstat(standardOutput, &written) == 0 && sameFile(written, inputInfo)) return refuse(outputPath, "it is the input");
        return openDirectly(fcntl(standardOutput, F_DUPFD_CLOEXEC, 3), outputPath, out);
    }

    out->finalPath = followLinks(outputPath);
    const std::string& finalPath = out->finalPath;
    struct stat existing;
    const bool exists = stat(finalPath.c_str(), &existing) == 0;
    // A loop of links, or a folder on the way that cannot be searched, is no new file.
    if (!exists && errno != ENOENT) return failToOpen(outputPath, errno);
    if (exists && sameFile(existing, inputInfo)) return refuse(outputPath, "it is the input");
    if (exists && !S_ISREG(existing.st_mode))
        return openDirectly(open(finalPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC), outputPath, out);
    if (exists && checkReplaceable(outputPath, finalPath, existing, container) != 0) return QUILLON_OUTPUT_REFUSED;

    const size_t slash = finalPath.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
    const std::string name = finalPath.substr(directory.size());
    struct stat folder;
    if (!directory.empty() && stat(directory.c_str(), &folder) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        std::fprintf(stderr, "No such folder: %s\n", directory.c_str());
        return failToOpen(outputPath, 0);
    }
    if (name.empty()) return failToOpen(outputPath, EISDIR);
    std::string temporary = directory + ".quillon-XXXXXX";
    int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return failToOpen(outputPath, errno);
    out->temporaryPath = temporary;
    pendingTemporary.store(out->temporaryPath.c_str());

    // What the rename at the end would refuse is found now, not after the conversion.
    const std::string here = directory.empty() ? "." : directory;
    long longestName = pathconf(here.c_str(), _PC_NAME_MAX);
    int error = 0;
    if (longestName > 0 && name.size() > static_cast<size_t>(longestName)) error = ENAMETOOLONG;
    if (exists && !renameAllowed(here, existing)) error = EPERM;
    mode_t mask = umask(0);
    umask(mask);
    if (!error && exists) keepOwnership(descriptor, existing);
    if (!error && fchmod(descriptor, exists ? (existing.st_mode & 07777) : (0666 & ~mask)) != 0) error = errno;
    if (error) {
        close(descriptor);
        dropTemporary(out);
        return failToOpen(outputPath, error);
    }
    if (openDirectly(descriptor, outputPath, out) != 0) {
        dropTemporary(out);
        return QUILLON_OUTPUT_REFUSED;
    }
    return 0;
}

void keepOutputDurable(void* context) {
    auto* out = static_cast<OutputFile*>(context);
    constexpr off_t flushStep = off_t{8} << 20;
    if (out->temporaryPath.empty() || std::fflush(out->file) != 0) return;
    const int descriptor = fileno(out->file);
    // Making a file durable takes time in proportion to what was written since
    // the last time, so the final fsync then waits for the last few megabytes
    // only. A failure here is kept: the descriptor reports it only once.
    sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    const off_t written = ftello(out->file);
    if (out->flushing.load(std::memory_order_acquire) || written - out->flushedBytes < flushStep) return;
    awaitFlusher(out);
    out->flushedBytes = written;
    out->flushing.store(true, std::memory_order_relaxed);
    auto flush = [out, descriptor] {
        if (fdatasync(descriptor) != 0) out->flushFailed.store(true, std::memory_order_relaxed);
        out->flushing.store(false, std::memory_order_release);
    };
    // Without a thread to spare, the final fsync does it all.
    if (!startThread(&out->flusher, flush)) out->flushing.store(false, std::memory_order_relaxed);
}

int commitOutputFile(OutputFile* out) {
    FILE* file = out->file;
    out->file = nullptr;
    awaitFlusher(out);
    const bool temporary = !out->temporaryPath.empty();
    errno = 0;
    bool failed = std::fflush(file) != 0 || std::ferror(file) || out->flushFailed.load();
    int error = errno;
    if (!failed && temporary && fsync(fileno(file)) != 0) {
        failed = true;
        error = errno;
    }
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (!failed && temporary && std::rename(out->temporaryPath.c_str(), out->finalPath.c_str()) != 0) {
        failed = true;
        error = errno;
    }
    if (failed) {
        if (temporary) removeTemporary(out->temporaryPath);
        pendingTemporary.store(nullptr);
        std::fprintf(stderr, "Failed to write output file %s!\n", out->name.c_str());
        reportReason(out->name.c_str(), error);
        return QUILLON_WRITE_FAILED;
    }
    pendingTemporary.store(nullptr);
    return 0;
}

void discardOutputFile(OutputFile* out) {
    awaitFlusher(out);
    if (out->file) std::fclose(out->file);
    out->file = nullptr;
    dropTemporary(out);
}
