// Arbitrary bytes as each configuration file the server reads: read through
// FileToStruct as configuration.json, settings.json, event.json,
// entrylist.json, eventRules.json, assistRules.json and weatherRules.json.
// Seeds hold lone surrogates, escaped and raw, which every build reads.
// A file that reads is written back (assistRules.json has no writer); that
// file must read again, and writing what it read must give the same bytes
// once more.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"
#include "racing/records/entry_list.h"
#include "racing/records/event_rules.h"
#include "racing/records/read_notes.h"
#include "racing/records/server_assist_settings.h"
#include "racing/records/server_configuration.h"
#include "racing/records/server_event_config.h"
#include "racing/records/server_settings.h"
#include "racing/records/threshold_rule.h"
#include "silent_log.h"

namespace fs = std::filesystem;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The work folder's name, kept as plain bytes so that it outlives every
// destructor for the removal at exit.
char workFolderName[4096];

void removeWorkFolder() {
    std::error_code ignored;
    fs::remove_all(workFolderName, ignored);
}

// A folder of this process's own, removed when the process ends; in memory
// where the system has one, since every written file is flushed to disk.
const fs::path& workFolder() {
    static const fs::path folder = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string pattern = (base / "bvfuzz-records-XXXXXX").string();
        require(pattern.size() < sizeof workFolderName);
        std::memcpy(workFolderName, pattern.c_str(), pattern.size() + 1);
        require(::mkdtemp(workFolderName) != nullptr);
        std::atexit(removeWorkFolder);
        fs::create_directories(fs::path(workFolderName) / "cfg");
        return fs::path(workFolderName);
    }();
    return folder;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Record>
void readAndWriteBack(const std::string& bytes, const char* name, bool writable = true) {
    const fs::path input = workFolder() / "cfg" / name;
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Record record;
    {
        // As the server reads a host's file: with its notes collected.
        tqRacing::ReadNotes notes(utf8ToWide(input.string()));
        const bool read = record.FileToStruct(utf8ToWide(input.string()), false);
        notes.log();
        if (!read || !writable) return;
    }

    const fs::path first = workFolder() / "first.json";
    const fs::path second = workFolder() / "second.json";
    require(record.StructToFile(utf8ToWide(first.string()), false));
    Record again;
    require(again.FileToStruct(utf8ToWide(first.string()), false));
    require(again.StructToFile(utf8ToWide(second.string()), false));
    require(readBytes(first) == readBytes(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceLog();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    readAndWriteBack<tqRacing::ServerConfiguration>(bytes, "configuration.json");
    readAndWriteBack<tqRacing::ServerSettings>(bytes, "settings.json");
    readAndWriteBack<tqRacing::ServerEventConfig>(bytes, "event.json");
    readAndWriteBack<tqRacing::ServerEntryList>(bytes, "entrylist.json");
    readAndWriteBack<tqRacing::EventRules>(bytes, "eventRules.json");
    readAndWriteBack<tqRacing::ServerAssistSettings>(bytes, "assistRules.json", false);
    readAndWriteBack<tqRacing::MultiplayerRaceWeekendThresholdRule>(bytes, "weatherRules.json");
    return 0;
}
