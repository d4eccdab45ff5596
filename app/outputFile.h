// Where an output goes, and the promise that a failure never loses a file.
//
// A regular file (or a new one) is written as a file without a name in the
// output's folder (where the file system has them; else under a hidden name
// there), made durable, and put in place of the output only when the run has
// succeeded: a failed, interrupted or killed run leaves no partial file and
// never truncates an existing one. An existing file is replaced only when it
// is an earlier output (a WAV, AIFF or FLAC file at the run's rate whose ISFT tag or
// software string names Quillon) that the user may write; the replacement
// keeps its owner, group and mode where the user may set them. A symbolic link
// is followed to its final target, which is replaced; the link stays (a loop of
// links is refused).
// Anything that is not a regular file (standard output, a pipe, a terminal,
// /dev/null) is written directly, never when it is the input.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "wav/soundOutput.h"

struct OutputFile {
    std::string name;       // as the user gave it, for messages
    std::string finalPath;  // the file that is replaced: a link's target, not the link
    // Where the written file can be read until it is put in place: its hidden
    // name, or /proc/self/fd/N of a file without a name; empty when written directly.
    std::string temporaryPath;
    // The output's folder, held from the start: the file lands in it even if it
    // is renamed on the way. -1 when written directly.
    int folder = -1;
    std::string folderPath;     // for messages: empty, or ending in '/'
    std::string finalName;      // the output's name in the folder
    std::string temporaryName;  // the written file's name in the folder while it has one
    // The written file, locked until it is in place: a later run removes a
    // temporary name that nobody holds locked (see removeDeadTemporaries).
    int held = -1;
    FILE* file = nullptr;
    bool seekable = false;  // the header can be written again at the end
    // The durable writes made on the way (see keepOutputDurable).
    std::thread flusher;
    std::atomic<bool> flushing{false};
    std::atomic<bool> flushFailed{false};
    off_t flushedBytes = 0;
    ~OutputFile();
};

// First thing at start-up: descriptors 0, 1 and 2 that are closed (a daemon,
// a cron job) are opened on /dev/null, so that no file the program opens later
// takes their place and receives its messages. An output on standard output
// is then refused.
void openStandardDescriptors();

// Called by the front end before anything is printed, with the single output's
// name. When that output is standard output ("-", /dev/stdout or the file
// standard output already is) or another stream, every message goes to
// standard error from then on, so that the stream holds the WAV file alone.
void routeMessagesFor(const char* outputName);

// For -q: the banner, information and progress (standard output, and the
// level report) are dropped from here on; warnings and errors (standard error)
// stay. A stream output on standard output is kept aside first.
void silenceInformation();
bool informationSilenced();

// Every signal that would end the process removes the temporary output first;
// SIGPIPE and SIGXFSZ are ignored, so that the write fails and is reported.
// Signals ignored when the program started stay ignored.
void guardAgainstSignals();

// Checks the output against the overwrite policy and opens it: the file that
// is put in place at the end (first clearing the folder of the temporaries of
// dead runs), or the stream itself. Every failure is found here,
// before anything is converted: 0, or -2 with its message printed (naming the
// container the output is written in where the existing file is none of ours).
int openOutputFile(const char* outputPath, const struct stat& inputInfo, SoundContainer container, int outputRate,
                   OutputFile* out);

// After each block: starts the disk writes of what was written so far, and every
// 8 MB makes them durable on a thread of its own.
void keepOutputDurable(void* out);

// Makes the written file durable, puts it in place of the output and makes the
// folder durable: 0, or -9 with its message printed (and the temporary name
// removed).
int commitOutputFile(OutputFile* out);

// Closes the output after a failed run and removes the temporary name.
void discardOutputFile(OutputFile* out);
