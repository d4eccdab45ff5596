/*
 * Gives the tests their outside world: scratch files, child shells, and probes of the system and
 * of this process. A script runs in a forked child whose output goes to files, and the parent
 * reads them back once the child has been waited for, so a script may print more than a pipe
 * holds. The probe for dropped rights is itself such a run, and the thread counts build on one
 * reading of /proc.
 */
#include "tests/testSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
    // mkdtemp fills in the X's within the string's own buffer. On failure the path stays empty,
    // which the destructor takes as nothing to remove.
    char* made = mkdtemp(pattern.data());
    path = made ? made : "";
}

ScratchDir::~ScratchDir() {
    // The overload taking an error code reports a failed removal without throwing, which in a
    // destructor would end the process.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<DeclaredStatus> declaredStatuses(const std::string& path) {
    std::ifstream header(path);
    std::vector<DeclaredStatus> statuses;
    // The enumerators: "QUILLON_NAME = -N," each on a line of its own.
    for (std::string line; std::getline(header, line);) {
        const size_t name = line.find_first_not_of(' '), equals = line.find(" = ");
        if (name == std::string::npos || line.compare(name, 8, "QUILLON_") != 0 || equals == std::string::npos)
            continue;
        // For "    QUILLON_OK = 0," name is 4 and equals 14: ten characters make the name, and
        // stoi reads from 17 and stops at the comma.
        statuses.push_back({line.substr(name, equals - name), std::stoi(line.substr(equals + 3))});
    }
    return statuses;
}

Shell runShell(const ScratchDir& dir, const std::string& script, const std::vector<std::string>& environment) {
    // Beside the scratch directory, not in it, so that a script listing its folder does not see
    // them; the destructor does not reach them either, hence the unlinks below.
    const std::string outPath = dir.path + ".out", errPath = dir.path + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the child without flushing stdio buffers copied from the test or running
        // its exit handlers.
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        setenv("Q", QUILLON_BINARY, 1);
        for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int raw = 0;
    struct rusage usage {};
    wait4(pid, &raw, 0, &usage);
    Shell shell;
    // A script killed by signal 9 gives 137.
    shell.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    shell.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    std::vector<uint8_t> out = readBytes(outPath), err = readBytes(errPath);
    shell.out.assign(out.begin(), out.end());
    shell.err.assign(err.begin(), err.end());
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return shell;
}

bool holdsUnnamedFiles(const std::string& folder) {
    const int descriptor = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    close(descriptor);
    return true;
}

bool canDropRights(const ScratchDir& dir) {
    return access("/usr/bin/setpriv", X_OK) == 0 &&
           runShell(dir, "setpriv --reuid=65534 --regid=65534 --clear-groups \"$Q\" --version").status == 0;
}

int processThreads() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    int threads = -1;
    while (threads < 0 && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
    std::fclose(status);
    return threads;
}

int processThreadsBeforeStarting() {
    std::promise<void> release;
    // The thread blocks on the future until released, so it is certainly alive while counted. With
    // main, this thread and a runtime's own, withOne is 3 and the count to settle at is 2.
    std::thread waiting([ended = release.get_future()]() mutable { ended.wait(); });
    const int withOne = processThreads();  // the runtime's own thread, if any, started with the first
    release.set_value();
    waiting.join();
    return processThreadsOnceSettled(withOne - 1);
}

int processThreadsOnceSettled(int expected) {
    int threads = processThreads();
    for (int wait = 0; threads != expected && wait < 1000; ++wait) {
        usleep(10000);
        threads = processThreads();
    }
    return threads;
}
