// Text for standard output that is not a log line: the optional statistics,
// a few start-up and lobby notices. Once the server's logging core runs, the
// text joins its console queue, so a console that nobody reads costs lines
// (dropped and counted there), never a wait; before that it is written
// straight to standard output.
#pragma once

#include <string_view>

// printf-style; the formats are this program's own, the arguments numbers.
void printConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The logging core hands over its console queue here; nullptr writes to
// standard output again. The text comes without its final "\n", which the
// console writer adds back.
using ConsoleSink = void (*)(std::string_view text);
void setConsoleSink(ConsoleSink sink);
