// Sends everything the process writes to standard output into a file until
// finish() (or the destructor) puts the real standard output back.
#pragma once

#include <string>

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What was written so far, without ending the capture.
    std::string text() const;
    // Ends the capture and returns everything written during it.
    std::string finish();

private:
    std::string path_;
    int savedFd_ = -1;
    std::string result_;
};
