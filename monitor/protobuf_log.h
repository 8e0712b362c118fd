// The protobuf library reports its own problems (a string field of a
// monitor's request that is not valid UTF-8, for instance) on standard
// error, which nobody reads and which is not in the log. This routes them
// into the log instead, as error lines (information lines for the library's
// informational messages), their text cleaned like any outside text.
#pragma once

// Installs the handler; the library's handler is process-wide and not
// thread-safe to change, so main calls this once, before any other thread
// uses protobuf.
void routeProtobufMessagesToLog();
