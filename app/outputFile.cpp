#include "app/outputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "app/exitStatus.h"
#include "dsp/threads.h"
#include "quillon/status.h"
#include "quillon/version.h"
#include "wav/failure.h"
#include "wav/soundOutput.h"

namespace {

// The temporary name of the running conversion's output in its folder,
// removed when a signal ends the process or memory runs out.
std::atomic<int> pendingFolder{-1};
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

void removePending() {
    const char* name = pendingTemporary.load();
    if (name) unlinkat(pendingFolder.load(), name, 0);
}

void removePendingAndDie(int signalNumber) {
    removePending();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void failOutOfMemory() {
    removePending();
    std::fprintf(stderr, "Out of memory!\n");
    _exit(exitStatusOf(QUILLON_OUT_OF_MEMORY));
}

// Device and inode together identify a file, whatever path or hard link led to it.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The operating system's reason, beside the message that says what failed.
void reportReason(const char* path, int error) {
    if (error) printFailure("%s: %s\n", path, std::strerror(error));
}

int failToOpen(const char* path, int error) {
    printFailure("Failed to open output file %s!\n", path);
    reportReason(path, error);
    return QUILLON_OUTPUT_REFUSED;
}

int refuse(const char* path, const char* reason, int error = 0) {
    printFailure("Refusing to overwrite %s: %s.\n", path, reason);
    reportReason(path, error);
    return QUILLON_OUTPUT_REFUSED;
}

// Follows symbolic links to the file they finally name, which may not exist
// yet; a link is never what gets replaced.
std::string followLinks(const std::string& path) {
    std::string current = path;
    // The limit ends a circle of links, which would otherwise be followed forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        char target[4096];
        ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0) break;
        target[length] = '\0';
        size_t slash = current.rfind('/');
        // A relative target counts from the link's own directory: music/out.wav pointing to
        // cd/a.wav gives music/cd/a.wav.
        current = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                                 : current.substr(0, slash + 1) + target;
    }
    return current;
}

// An earlier output: a WAV, AIFF or FLAC file at the run's output rate that
// names Quillon as its maker, and that its user may write. A reference master
// made elsewhere, a file made read-only, or an output at another rate (the
// other delivery of the same master) is left alone.
int checkReplaceable(const char* outputPath, const std::string& finalPath, const struct stat& existing,
                     SoundContainer container, int outputRate) {
    SoundPeek peek;
    const int status = soundPeekFile(finalPath.c_str(), QUILLON_SOFTWARE_PREFIX, &peek);
    if (status == QUILLON_INPUT_UNREADABLE) return refuse(outputPath, "it cannot be read", errno);
    // "a 44.1 kHz WAV", "an 88.2 kHz AIFF"
    char rate[32];
    std::snprintf(rate, sizeof rate, "%s %g kHz ", outputRate / 10000 == 8 ? "an" : "a", outputRate / 1000.0);
    const std::string kind = rate +
                             std::string(soundContainerName(status == 0 && peek.written ? peek.container : container));
    if (status != 0 || !peek.written || static_cast<int>(peek.rate) != outputRate)
        return refuse(outputPath, ("it is not " + kind + " file").c_str());
    if (!peek.marked) return refuse(outputPath, ("it is " + kind + " file that Quillon did not write").c_str());
    if ((existing.st_mode & 0222) == 0 || faccessat(AT_FDCWD, finalPath.c_str(), W_OK, AT_EACCESS) != 0)
        return refuse(outputPath, "it is write-protected");
    return 0;
}

// A rename in a directory with the sticky bit replaces only a file of one's
// own (or in a directory of one's own).
bool renameAllowed(int folder, const struct stat& existing) {
    struct stat info;
    if (fstat(folder, &info) != 0 || !(info.st_mode & S_ISVTX)) return true;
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

// Seeking by 0 asks for the position without moving it. The file type is checked too, because a
// device such as /dev/null accepts seeks but keeps no data.
bool isSeekableFile(int descriptor) {
    struct stat info;
    return fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && lseek(descriptor, 0, SEEK_CUR) >= 0;
}

// Takes over the descriptor: it ends up owned by out->file or closed. A negative one is accepted,
// so callers can pass the result of open or fcntl straight in while errno still holds the reason.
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

// A temporary name of Quillon's: ".quillon-", eight letters or digits, ".part".
// Its writer holds the file locked from before it has the name until it is in
// place, so a file of that name that nobody holds is a dead run's.
constexpr std::string_view temporaryPrefix = ".quillon-";
constexpr std::string_view temporarySuffix = ".part";
constexpr size_t temporaryLetters = 8;

std::string freshTemporaryName() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Taken names are met by O_EXCL or EEXIST and drawn again; the draw only
    // makes a meeting rare.
    static uint64_t state = [] {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
            seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
        return seed;
    }();
    std::string name(temporaryPrefix);
    for (size_t k = 0; k < temporaryLetters; ++k) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        name += alphabet[(state >> 33) % (sizeof alphabet - 1)];
    }
    return name.append(temporarySuffix);
}

bool isTemporaryName(std::string_view name) {
    if (name.size() != temporaryPrefix.size() + temporaryLetters + temporarySuffix.size() ||
        !name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix))
        return false;
    const std::string_view letters = name.substr(temporaryPrefix.size(), temporaryLetters);
    return std::all_of(letters.begin(), letters.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool isNamedIn(int folder, const char* name, const struct stat& file) {
    struct stat named;
    return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, file);
}

// Local file systems, where a lock is seen by every process that can reach the
// folder. On a network one a run on another machine may hold a temporary
// locked out of this one's sight: temporaries there are left alone.
bool locksAreShared(int folder) {
    struct statfs info;
    if (fstatfs(folder, &info) != 0) return false;
    constexpr unsigned long zfsMagic = 0x2fc12fc1, bcachefsMagic = 0xca451a4e;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case zfsMagic:
    case bcachefsMagic: return true;
    default: return false;
    }
}

// A temporary is removed when it is the user's own regular file, linked
// nowhere else, and the lock its writer held is free. A writer that takes the
// lock checks that the name is still its file, so that a sweep that removed
// the name in between is noticed.
void removeIfDead(int folder, const char* name) {
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != geteuid() || named.st_nlink != 1)
        return;
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // An earlier output's mode that the temporary took may be write-only.
    int descriptor = openat(folder, name, O_RDONLY | flags);
    if (descriptor < 0 && errno == EACCES) descriptor = openat(folder, name, O_WRONLY | flags);
    if (descriptor < 0) return;
    struct stat opened;
    if (fstat(descriptor, &opened) == 0 && sameFile(opened, named) && flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
        isNamedIn(folder, name, opened))
        unlinkat(folder, name, 0);
    close(descriptor);
}

// The temporaries that killed or crashed runs left in the folder, once a run.
void removeDeadTemporaries(int folder) {
    static std::set<std::pair<dev_t, ino_t>> swept;
    struct stat info;
    if (fstat(folder, &info) != 0 || !swept.insert({info.st_dev, info.st_ino}).second || !locksAreShared(folder))
        return;
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (!entries) return static_cast<void>(close(listing));
    while (const dirent* entry = readdir(entries))
        if (isTemporaryName(entry->d_name)) removeIfDead(folder, entry->d_name);
    closedir(entries);
}

std::string descriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// What the openers give when no file was opened (errno says why).
constexpr int noDescriptor = -1;

// A file without a name in the folder, which no kill can leave behind. It gets
// its name at the end through /proc/self/fd; noDescriptor where the file
// system has no such files or /proc is missing.
int openUnnamed(int folder) {
    const int descriptor = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) return noDescriptor;
    struct stat opened, seen;
    if (fstat(descriptor, &opened) != 0 || stat(descriptorPath(descriptor).c_str(), &seen) != 0 ||
        !sameFile(opened, seen)) {
        close(descriptor);
        return noDescriptor;
    }
    // Nobody can reach it yet: the lock is for the moment it has a name.
    flock(descriptor, LOCK_EX);
    return descriptor;
}

// A hidden temporary, made and locked; the lock is checked to hold the file
// still named so (a sweep may have taken it for a dead run's in between).
int openNamed(int folder, std::string* name) {
    for (int tries = 0; tries < 100; ++tries) {
        *name = freshTemporaryName();
        const int descriptor = openat(folder, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno == EEXIST) continue;
        if (descriptor < 0) break;
        struct stat opened;
        // Where locks fail the file is written all the same: sweeps skip such file systems.
        if (flock(descriptor, LOCK_EX) != 0) return descriptor;
        if (fstat(descriptor, &opened) == 0 && isNamedIn(folder, name->c_str(), opened)) return descriptor;
        close(descriptor);
        errno = EEXIST;
    }
    name->clear();
    return noDescriptor;
}

void markPending(const OutputFile* out) {
    pendingFolder.store(out->folder);
    pendingTemporary.store(out->temporaryName.c_str());
}

// A temporary name that cannot be removed (its folder made read-only on the
// way) is named, so that nobody has to hunt for hundreds of megabytes.
void dropTemporary(OutputFile* out) {
    if (!out->temporaryName.empty() && unlinkat(out->folder, out->temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        std::fprintf(stderr, "Could not remove the temporary file %s%s: %s\n", out->folderPath.c_str(),
                     out->temporaryName.c_str(), std::strerror(error));
    }
    pendingTemporary.store(nullptr);
    out->temporaryName.clear();
}

// A file without a name gets a hidden one first: the rename is what replaces
// an existing output in one step. False with errno set.
bool nameUnnamed(OutputFile* out) {
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = freshTemporaryName();
        if (linkat(AT_FDCWD, out->temporaryPath.c_str(), out->folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            out->temporaryName = name;
            markPending(out);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The written file in place of the output, then the folder made durable: an
// output reported written outlives a power cut. The lock is held throughout.
// False with errno set.
bool placeOutput(OutputFile* out) {
    if (out->temporaryName.empty() && !nameUnnamed(out)) return false;
    if (renameat(out->folder, out->temporaryName.c_str(), out->folder, out->finalName.c_str()) != 0) return false;
    pendingTemporary.store(nullptr);
    out->temporaryName.clear();
    // A folder opened without the right to read it cannot be synced (EBADF),
    // and some file systems sync no folders (EINVAL).
    return fsync(out->folder) == 0 || errno == EBADF || errno == EINVAL;
}

}  // namespace

OutputFile::~OutputFile() {
    awaitFlusher(this);
    if (held >= 0) close(held);
    if (folder >= 0) close(folder);
}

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
    // Text already buffered has to leave before descriptor 1 changes its target.
    std::fflush(stdout);
    if (isStandardOutput) {
        // Only the first call saves the descriptor; after the dup2 below, descriptor 1 is standard
        // error.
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

int openOutputFile(const char* outputPath, const struct stat& inputInfo, SoundContainer container, int outputRate,
                   OutputFile* out) {
    out->name = outputPath;
    out->finalPath = outputPath;
    if (outputPath[0] == '\0') return failToOpen(outputPath, ENOENT);
    if (standardOutput >= 0 && standardOutputName == outputPath) {
        if (standardOutputClosed) {
            printFailure("Standard output is closed: there is nowhere to write %s.\n", outputPath);
            return QUILLON_OUTPUT_REFUSED;
        }
        // Standard output may be the input itself (quillon t.wav - >>t.wav).
        struct stat written;
        if (fstat(standardOutput, &written) == 0 && sameFile(written, inputInfo))
            return refuse(outputPath, "it is the input");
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
    if (exists && checkReplaceable(outputPath, finalPath, existing, container, outputRate) != 0)
        return QUILLON_OUTPUT_REFUSED;

    const size_t slash = finalPath.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
    const std::string name = finalPath.substr(directory.size());
    struct stat folder;
    if (!directory.empty() && stat(directory.c_str(), &folder) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        printFailure("No such folder: %s\n", directory.c_str());
        return failToOpen(outputPath, 0);
    }
    if (name.empty()) return failToOpen(outputPath, EISDIR);
    const std::string here = directory.empty() ? "." : directory;
    // Without the right to read the folder it is still written to, not synced.
    out->folder = open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out->folder < 0) out->folder = open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->folder < 0) return failToOpen(outputPath, errno);
    out->folderPath = directory;
    out->finalName = name;
    removeDeadTemporaries(out->folder);
    int descriptor = openUnnamed(out->folder);
    if (descriptor < 0) descriptor = openNamed(out->folder, &out->temporaryName);
    if (descriptor < 0) return failToOpen(outputPath, errno);
    if (!out->temporaryName.empty()) markPending(out);
    out->held = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    int error = out->held < 0 ? errno : 0;
    out->temporaryPath = out->temporaryName.empty() ? descriptorPath(out->held) : directory + out->temporaryName;

    // What the rename at the end would refuse is found now, not after the conversion.
    long longestName = fpathconf(out->folder, _PC_NAME_MAX);
    if (longestName > 0 && name.size() > static_cast<size_t>(longestName)) error = ENAMETOOLONG;
    if (exists && !renameAllowed(out->folder, existing)) error = EPERM;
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
    if (out->folder < 0 || std::fflush(out->file) != 0) return;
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
    const bool temporary = out->folder >= 0;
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
    if (!failed && temporary && !placeOutput(out)) {
        failed = true;
        error = errno;
    }
    if (failed) {
        dropTemporary(out);
        printFailure("Failed to write output file %s!\n", out->name.c_str());
        reportReason(out->name.c_str(), error);
        return QUILLON_WRITE_FAILED;
    }
    return 0;
}

void discardOutputFile(OutputFile* out) {
    awaitFlusher(out);
    if (out->file) std::fclose(out->file);
    out->file = nullptr;
    dropTemporary(out);
}
