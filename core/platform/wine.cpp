/*
 * Answers the compatibility-layer question with a fixed false for this build.
 */
#include "core/platform/wine.h"

namespace platform {

bool runsUnderWine() { return false; }

}  // namespace platform
