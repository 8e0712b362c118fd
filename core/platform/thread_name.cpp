#include "core/platform/thread_name.h"

#include <sys/prctl.h>

namespace platform {

void nameThisThread(const char* name) {
    // PR_SET_NAME cuts the name to the limit itself, where
    // pthread_setname_np refuses a longer one.
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // namespace platform
