// Where --report writes, with an output's protection: never a file the run
// reads or writes (also through a link), never an existing file that is not
// an earlier report (whose lines it replaces), and every refusal found before
// anything is created or cut. "-" is standard error; a FIFO, a pipe or a
// device is written line by line as it is.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

struct ReportFile {
    FILE* file = nullptr;
    bool own = false;  // closed at the end; standard error is not
    std::string name;
    int standardOutput = -1;  // standard output as it was, when the report is named for it
    struct stat standardOutputInfo;
    ~ReportFile();
};

// Called before any message moves standard output elsewhere (-q, a stream
// output): a report named for standard output as it is now (/dev/stdout,
// /dev/fd/1, the FIFO it is) keeps going there, line by line, as the shell
// opened it.
void keepStandardOutputFor(const char* name, ReportFile* report);

// The files of a run, which the report may never be: as they are when they
// are added (through links; a stream output before the messages move), and
// the outputs' names, looked up again when the report is a new file.
struct RunFiles {
    std::vector<struct stat> inputs, outputs;
    std::vector<std::string> outputNames;
};

// "-" is standard input, or standard output.
void addInput(RunFiles* files, const char* path);
void addOutput(RunFiles* files, const char* path);

// 0, or -2 with the reason printed; a refused report is left as it was (one
// made on the way is removed).
int openReportFile(const char* name, const RunFiles& files, ReportFile* report);

// Closes the report at the end of the run: a report that could not be written
// whole (a full disk) fails the run that would otherwise succeed, since a
// pipeline believes the report. The run's status, or -9 with the reason printed.
int closeReportFile(ReportFile* report, int status);
