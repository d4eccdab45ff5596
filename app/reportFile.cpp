#include "app/reportFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillon/status.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int failToOpen(const char* name, int error) {
    std::fprintf(stderr, "Failed to open report file %s!\n%s: %s\n", name, name, std::strerror(error));
    return QUILLON_OUTPUT_REFUSED;
}

// Why the report may not be this file, or null. A device such as /dev/null
// may take the report beside an output.
const char* clashWith(const struct stat& report, const RunFiles& files) {
    if (S_ISCHR(report.st_mode)) return nullptr;
    for (const struct stat& input : files.inputs)
        if (sameFile(input, report)) return "it is an input of the run";
    for (const struct stat& output : files.outputs)
        if (sameFile(output, report)) return "it is an output of the run";
    return nullptr;
}

// A report just made may be an output that did not exist yet, under another
// spelling of its name.
const char* clashWithNewOutputs(const struct stat& report, const RunFiles& files) {
    for (const std::string& name : files.outputNames) {
        struct stat output;
        if (name != "-" && stat(name.c_str(), &output) == 0 && sameFile(output, report))
            return "it is an output of the run";
    }
    return nullptr;
}

// Every line of a report begins so.
constexpr char lineStart[] = "{\"input\":";
constexpr size_t lineStartLength = sizeof lineStart - 1;

// What an existing file at the report's name holds.
enum class Holding { report, other, unreadable };

// A report when the file holds lines of a report and nothing else (an empty
// file holds nothing to lose; a last line cut short by a killed run counts).
// Only a report's own lines are read to their end: anything else fails at its
// first bytes.
Holding holdsReport(int descriptor) {
    char block[65536];
    size_t column = 0;  // of the next byte in its line
    for (off_t offset = 0;;) {
        const ssize_t got = pread(descriptor, block, sizeof block, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Holding::unreadable;
        if (got == 0) return column == 0 || column >= lineStartLength ? Holding::report : Holding::other;
        for (ssize_t k = 0; k < got; ++k) {
            if (column < lineStartLength && block[k] != lineStart[column]) return Holding::other;
            column = block[k] == '\n' ? 0 : column + 1;
        }
        offset += got;
    }
}

// Why an existing file may not be replaced by the report, or null, with the
// system's reason for a file that cannot be read.
const char* refusalOfExisting(int descriptor, const struct stat& info, int* error) {
    const Holding held = holdsReport(descriptor);
    if (held == Holding::unreadable) {
        *error = errno;
        return "it cannot be read";
    }
    if (held == Holding::other) return "it is not a report that Quillon wrote";
    if ((info.st_mode & 0222) == 0) return "it is write-protected";
    return nullptr;
}

int refuse(const char* name, const char* reason, int error) {
    std::fprintf(stderr, "Refusing to write the report to %s: %s.\n", name, reason);
    if (error) std::fprintf(stderr, "%s: %s\n", name, std::strerror(error));
    return QUILLON_OUTPUT_REFUSED;
}

}  // namespace

ReportFile::~ReportFile() {
    if (own && file) std::fclose(file);
    if (standardOutput >= 0) close(standardOutput);
}

void keepStandardOutputFor(const char* name, ReportFile* report) {
    struct stat named, current;
    if (!name || std::strcmp(name, "-") == 0 || stat(name, &named) != 0 || fstat(STDOUT_FILENO, &current) != 0 ||
        !sameFile(named, current))
        return;
    report->standardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    report->standardOutputInfo = current;
}

void addInput(RunFiles* files, const char* path) {
    struct stat info;
    if (std::strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &info) == 0 : stat(path, &info) == 0)
        files->inputs.push_back(info);
}

void addOutput(RunFiles* files, const char* path) {
    struct stat info;
    if (std::strcmp(path, "-") == 0 ? fstat(STDOUT_FILENO, &info) == 0 : stat(path, &info) == 0)
        files->outputs.push_back(info);
    files->outputNames.emplace_back(path);
}

int closeReportFile(ReportFile* report, int status) {
    if (!report->own || !report->file) return status;
    const bool failed = std::fflush(report->file) != 0 || std::ferror(report->file);
    const int error = errno;
    const bool closed = std::fclose(report->file) == 0;
    const int closeError = errno;
    report->file = nullptr;
    if (!failed && closed) return status;
    std::fprintf(stderr, "Failed to write the report to %s: %s\n", report->name.c_str(),
                 std::strerror(failed ? error : closeError));
    return status == 0 ? QUILLON_WRITE_FAILED : status;
}

int openReportFile(const char* name, const RunFiles& files, ReportFile* report) {
    report->name = name;
    if (std::strcmp(name, "-") == 0) {
        report->file = stderr;
        return 0;
    }
    if (report->standardOutput >= 0) {
        if (const char* reason = clashWith(report->standardOutputInfo, files)) return refuse(name, reason, 0);
        report->file = fdopen(report->standardOutput, "w");
        if (!report->file) return failToOpen(name, errno);
        report->standardOutput = -1;
        report->own = true;
        return 0;
    }
    struct stat info;
    const bool existed = stat(name, &info) == 0;
    if (!existed && errno != ENOENT) return failToOpen(name, errno);
    // Found before the open, which would wait on a FIFO that is the input.
    if (const char* reason = existed ? clashWith(info, files) : nullptr) return refuse(name, reason, 0);
    // A file is read before it is cut; a FIFO, a pipe or a device takes the
    // lines as they come. A new file is made only where no name was, not
    // through a link that points nowhere.
    const int flags = !existed ? O_WRONLY | O_CREAT | O_EXCL : S_ISREG(info.st_mode) ? O_RDWR : O_WRONLY | O_APPEND;
    const int descriptor = open(name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor < 0) return failToOpen(name, errno);
    int error = 0;
    const char* reason = nullptr;
    if (fstat(descriptor, &info) != 0) {
        error = errno;
        reason = "it cannot be examined";
    } else {
        reason = existed ? clashWith(info, files) : clashWithNewOutputs(info, files);
    }
    if (!reason && existed && S_ISREG(info.st_mode)) reason = refusalOfExisting(descriptor, info, &error);
    if (!reason && existed && S_ISREG(info.st_mode) && ftruncate(descriptor, 0) != 0) {
        const int cut = errno;
        close(descriptor);
        return failToOpen(name, cut);
    }
    if (reason) {
        close(descriptor);
        if (!existed) unlink(name);
        return refuse(name, reason, error);
    }
    report->file = fdopen(descriptor, "w");
    if (!report->file) {
        const int failure = errno;
        close(descriptor);
        if (!existed) unlink(name);
        return failToOpen(name, failure);
    }
    report->own = true;
    return 0;
}
