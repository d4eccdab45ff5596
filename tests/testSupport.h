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
