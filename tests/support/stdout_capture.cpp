/*
 * Redirects descriptor 1 to a fresh temporary file, reads that file back on demand, and on finish
 * restores the saved descriptor and deletes the file, keeping the text for later calls.
 */
#include "tests/support/stdout_capture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

StdoutCapture::StdoutCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bvstdout-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) throw std::runtime_error("cannot create a capture file");
    path_ = buffer.data();
    // Flushes stdio buffers so output written before the capture reaches the real standard output,
    // not the file.
    std::fflush(stdout);
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::text() const {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string StdoutCapture::finish() {
    // After the first finish savedFd_ is -1, so later calls, the destructor's included, just
    // return the kept text.
    if (savedFd_ < 0) return result_;
    result_ = text();
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    savedFd_ = -1;
    std::filesystem::remove(path_);
    return result_;
}
