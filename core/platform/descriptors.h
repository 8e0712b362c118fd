// The process's limit of open descriptors (sockets and files).
//
// Every connection costs one, and so do the log, a result file being
// written and the accept of the next player. The server raises the limit
// as far as it may at start-up and sizes what strangers may hold by it.
#pragma once

namespace platform {

// Raises the soft limit of open descriptors to the hard limit; returns the
// soft limit now in effect, or -1 when the system does not tell (no limit
// is known).
long raiseDescriptorLimit();

}  // namespace platform
