// One run: make an owner-only folder with a unique name in the temporary
// folder, create the runner in it as a new file, write the whole block, and
// start the runner through /bin/sh with an argument vector (no shell command
// line, so blanks and shell characters in folders and arguments arrive
// unchanged). The runner runs in a session of its own, so the front end
// outlives the terminal that started the launcher; the launcher does not
// wait for it.
#include "launch_race_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "runner_block.h"

extern char** environ;

namespace {

std::string currentFolder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// TMPDIR when set (relative to the current folder when relative), else /tmp.
std::string temporaryFolder(const std::string& current) {
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string folder = fromEnvironment && *fromEnvironment ? fromEnvironment : "/tmp";
    if (folder.front() != '/' && !current.empty()) {
        folder = current + "/" + folder;
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// Makes a new folder with a unique name inside `parent` in one step, with
// owner-only rights; empty when that fails.
std::string makeRunnerFolder(const std::string& parent) {
    std::string pattern = (parent == "/" ? "" : parent) + "/XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        return {};
    }
    return name.data();
}

// Creates `path` as a new file (an existing file or link of that name makes
// it fail) and writes the whole block; returns the number of bytes written.
std::size_t writeRunner(const std::string& path) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (file < 0) {
        return 0;
    }
    std::span<const char> block = runnerBlock();
    std::size_t written = 0;
    while (written < block.size()) {
        ssize_t count = write(file, block.data() + written, block.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    close(file);
    return written;
}

// Starts `sh runner runner current <launcher command line>`.
void startRunner(const std::string& runnerPath, const std::string& current, int argc, char** argv) {
    std::vector<std::string> arguments = {"sh", runnerPath, runnerPath, current};
    for (int i = 0; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    std::vector<char*> vector;
    for (std::string& argument : arguments) {
        vector.push_back(argument.data());
    }
    vector.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return;
    }
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t runner = 0;
    posix_spawn(&runner, "/bin/sh", nullptr, &attributes, vector.data(), environ);
    posix_spawnattr_destroy(&attributes);
}

}  // namespace

int launchRaceHost(int argc, char** argv) {
    const std::string current = currentFolder();
    const std::string folder = makeRunnerFolder(temporaryFolder(current));
    if (folder.empty()) {
        return 0;
    }
    const std::string runnerPath = folder + "/" + runnerFileName;
    const std::size_t written = writeRunner(runnerPath);
    if (written == runnerBlockSize) {
        startRunner(runnerPath, current, argc, argv);
    } else {
        // A cut runner is never started; leave nothing of it behind.
        unlink(runnerPath.c_str());
        rmdir(folder.c_str());
    }
    return static_cast<int>(written);
}
