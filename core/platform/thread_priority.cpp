#include "core/platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

namespace platform {

bool runThisThreadInTheBackground() {
    // A batch thread is never preferred at a wake-up; it needs no privilege.
    sched_param parameters{};
    parameters.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters) == 0;
}

}  // namespace platform
