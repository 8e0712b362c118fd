// Whether the process runs inside a Windows compatibility layer, which the
// lobby registration reports. A native Linux build never does.
#pragma once

namespace platform {

bool runsUnderWine();

}  // namespace platform
