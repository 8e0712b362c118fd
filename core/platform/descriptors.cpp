/*
 * Lifts the soft limit of open descriptors to the hard limit when the two differ, and keeps the
 * old limit if that is refused. Returns the limit in force, or -1 when unknown or unlimited.
 */
#include "core/platform/descriptors.h"

#include <sys/resource.h>

namespace platform {

long raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<long>(limit.rlim_cur);
}

}  // namespace platform
