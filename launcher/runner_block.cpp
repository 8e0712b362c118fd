// The embedded runner. hostlaunch writes this block into a fresh folder of
// its own and starts it through /bin/sh with the launcher's folder as the
// working folder. The script opens the front end's page when the front end
// already listens on port 3030, and otherwise starts the front end's tray
// script. After the script comes one comment line of blanks that pads the
// block to its fixed size; the shell stops at "exit" before reaching it.
#include "runner_block.h"

#include <array>
#include <string_view>

namespace {

constexpr std::string_view runnerScript = R"script(#!/bin/sh
# Race-host runner. Parameters: this file's path, the launcher's folder,
# then the launcher's own command line; the working folder is the
# launcher's folder.

if [ -t 1 ]; then
    printf '\033]0;%s\007' 'BVL Dezu Dazo'
fi

case $0 in
    */*) own_folder=${0%/*}; [ -n "$own_folder" ] || own_folder=/ ;;
    *) own_folder=. ;;
esac
case $own_folder in
    /*) ;;
    *) own_folder=$PWD/$own_folder ;;
esac

# The front end lives beside this script when it is shipped with it;
# started from a temporary folder, it is the launcher's folder. A working
# folder that can no longer be named (it was removed) leaves PWD empty; "."
# keeps the tray script's path inside it instead of turning it into
# /bin/tray.ps1.
app_folder=$own_folder
if [ ! -e "$app_folder/bin/node.exe" ]; then
    app_folder=${PWD:-.}
fi

# True when a TCP socket listens on local port 3030 (0BD6 in the kernel's
# tables, state 0A), over IPv4 or IPv6. Ports that merely hold the digits,
# such as 30300, do not count.
front_end_listens() {
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] || continue
        while read -r _ local_address _ state _; do
            case $local_address in
                *:0BD6) [ "$state" = 0A ] && return 0 ;;
            esac
        done < "$table"
    done
    return 1
}

if front_end_listens; then
    echo "BVL Dezu Dazo is already running. Opening GUI..."
    xdg-open "http://127.0.0.1:3030"
else
    # Hidden: the tray script runs on in the background, without a console.
    pwsh -NoProfile -ExecutionPolicy Bypass -File "$app_folder/bin/tray.ps1" </dev/null >/dev/null 2>&1 &
fi

# Started by hostlaunch (its first parameter is this file), the runner
# removes itself and the folder that was made for it.
if [ "$1" = "$0" ]; then
    rm -f -- "$0"
    rmdir -- "$own_folder" 2>/dev/null
fi
exit 0
)script";

static_assert(runnerScript.size() + 2 <= runnerBlockSize, "the runner script outgrew its block");

constexpr std::array<char, runnerBlockSize> makeRunnerBlock() {
    std::array<char, runnerBlockSize> block{};
    std::size_t at = 0;
    for (char c : runnerScript) {
        block[at++] = c;
    }
    block[at++] = '#';
    while (at < runnerBlockSize - 1) {
        block[at++] = ' ';
    }
    block[at] = '\n';
    return block;
}

constexpr std::array<char, runnerBlockSize> block = makeRunnerBlock();

}  // namespace

std::span<const char> runnerBlock() {
    return {block.data(), block.size()};
}
