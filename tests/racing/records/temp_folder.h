// A fresh folder per test under the system's temporary folder, with helpers
// to put and get file bytes and to spell text as UTF-16LE.
#pragma once

#include <filesystem>
#include <string>

#include "core/text.h"
#include "tests/support/temp_dir.h"

class TempFolder {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::wstring file(const std::string& name) const { return utf8ToWide((dir_ / name).string()); }
    void put(const std::string& name, const std::string& bytes) const { dir_.write(name, bytes); }
    std::string get(const std::string& name) const { return dir_.read(name); }

private:
    TempDir dir_;
};

// Each UTF-16 code unit of text as two bytes, low byte first.
inline std::string utf16le(const std::wstring& text, bool bom = false) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return out;
}
