/*
 * Reports a failed BV_ASSERT as an error line with its source location, then stops.
 */
#include "core/invariant.h"

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

void invariantBroken(const wchar_t* condition, const char* file, int line) {
    logError(L"Invariant broken: %s (%s:%d)", condition, utf8ToWide(file).c_str(), line);
    fatalStop();
}
