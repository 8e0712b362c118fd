// The names of the files the server writes under results/:
// "YYMMDD_HHMMSS_<kind>.json", the kind a short session type with its
// round ("FP", "Q2", "R"), "entrylist" or "CP_<index>". Checked by hand, not
// with std::regex, whose g++ 12 headers draw false warnings at -O1.
#pragma once

#include <cctype>
#include <optional>
#include <string>

// The kind of a results file name; nothing when the name has another form.
inline std::optional<std::string> resultFileKind(const std::string& name) {
    const std::string suffix = ".json";
    if (name.size() <= 14 + suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    for (size_t i = 0; i < 13; ++i) {
        const bool separator = i == 6;
        if (separator ? name[i] != '_' : !std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    }
    if (name[13] != '_') return std::nullopt;
    return name.substr(14, name.size() - 14 - suffix.size());
}

// The kind without the counter ("_2", "_3", ...) that a dump gets when its
// name was taken by an earlier one ("FP_2" is "FP"; "CP_3" keeps its index).
inline std::string withoutDumpCounter(const std::string& kind) {
    const size_t cut = kind.rfind('_');
    if (cut == std::string::npos || cut + 1 == kind.size() || kind.compare(0, cut, "CP") == 0) return kind;
    for (size_t i = cut + 1; i < kind.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(kind[i]))) return kind;
    return kind.substr(0, cut);
}

// A short session type ("FP", "Q", "SP" or "R"), optionally followed by a round.
inline bool isSessionKind(const std::string& kind, const std::string& type) {
    if (kind.compare(0, type.size(), type) != 0) return false;
    for (size_t i = type.size(); i < kind.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(kind[i]))) return false;
    return true;
}
