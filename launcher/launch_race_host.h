// hostlaunch starts the separate race-host front end, or opens its page in
// the browser when it already runs. It writes the embedded runner into a
// fresh temporary folder and starts it with the launcher's current folder
// as working folder; the runner decides between the two.
#pragma once

// The program's entry. Returns the exit code: the number of runner bytes
// written, 9721 after a good write and 0 when nothing was written (the
// process status keeps the low 8 bits, so callers see 249 or 0). No step
// reports an error.
int launchRaceHost(int argc, char** argv);
