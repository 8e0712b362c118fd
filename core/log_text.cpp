/*
 * Each unit that isLogUnsafeUnit flags becomes kLogReplacementUnit, one for one, so the text keeps
 * its length.
 */
#include "core/log_text.h"

#include <algorithm>

bool needsLogCleaning(std::wstring_view text) { return std::any_of(text.begin(), text.end(), isLogUnsafeUnit); }

std::wstring logSafeText(std::wstring_view text) {
    std::wstring safe(text);
    for (wchar_t& unit : safe)
        if (isLogUnsafeUnit(unit)) unit = kLogReplacementUnit;
    return safe;
}
