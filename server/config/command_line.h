// The server takes no arguments: it works in its working folder, from the
// files of cfg. Anything on its command line gets a short usage text
// instead of a server started in a folder nobody meant.
#pragma once

// With any argument: writes the usage text to standard error and ends the
// process with exit code 2, before anything in the folder is touched.
void refuseArguments(int argc, char** argv);
