#include "server/queued_files.h"

#include <filesystem>
#include <iomanip>
#include <sstream>

#include "core/background_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "core/platform/file_io.h"

bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access) {
    std::string bytes;
    if (!record.renderFileBytes(bytes, fileName)) return false;
    // The folder is the working folder of now, not of when the write runs.
    std::error_code ignored;
    const std::string path = std::filesystem::absolute(wideToUtf8(fileName), ignored).string();
    backgroundWriter().post([fileName, path, access, bytes = std::move(bytes)] {
        std::string error;
        const bool written = access == FileAccess::ownerOnly
                                 ? platform::writeFileAtomically(path, bytes, error, 0600)
                                 : platform::writeFileAtomically(path, bytes, error);
        if (!written) logError(L"Cannot write %s: %s", fileName.c_str(), utf8ToWide(error).c_str());
    });
    return true;
}

std::wstring resultFileTimestamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%y%m%d_%H%M%S");
    return toWide(text.str());
}
