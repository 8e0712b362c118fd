#include "core/platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

namespace platform {

namespace {

bool setPolicy(int policy) {
    // Neither class needs a privilege.
    sched_param parameters{};
    parameters.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), policy, &parameters) == 0;
}

}  // namespace

// A batch thread is never preferred at a wake-up.
bool runThisThreadInTheBackground() { return setPolicy(SCHED_BATCH); }

// An idle-class thread has the smallest weight there is and gives way to
// every ordinary thread, at its wake-up and at every tick.
bool runThisThreadWhenCoresAreFree() { return setPolicy(SCHED_IDLE); }

}  // namespace platform
