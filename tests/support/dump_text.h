// The files the server writes (UTF-16LE JSON whose texts the tests keep
// ASCII) as 8-bit text, for the tests that read results and entry lists.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// The file's text from its first brace, each UTF-16 unit cut to its low
// byte; empty when it cannot be read.
inline std::string readDump(const std::filesystem::path& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
    const size_t brace = text.find('{');
    return brace == std::string::npos ? std::string() : text.substr(brace);
}
