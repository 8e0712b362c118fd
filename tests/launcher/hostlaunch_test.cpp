// Drives the real hostlaunch binary in a temporary folder, with fake
// `xdg-open` and `pwsh` programs first on PATH that record their working
// folder and arguments. Whether the front end "already runs" depends on
// port 3030 of this machine, so every test holds a lock file for the port
// (test programs run in parallel) and skips when something else holds the
// port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The line hostlaunch writes to its stdout when it finds a listener on port 3030. The listener
// tests look for it in records/stdout, and the test with other sockets checks that it is absent.
constexpr const char* pagePort3030Message = "BVL Dezu Dazo is already running. Opening GUI...";

// Serialises the tests of every test program that looks at port 3030.
class PortLock {
public:
    // Opens or creates the shared lock file with owner-only mode, then blocks in flock until no
    // other test program holds it. O_CLOEXEC keeps the descriptor, and with it the lock, out of
    // the programs each test launches. If open fails, file_ stays negative and the test runs
    // without the lock.
    PortLock() : file_(open("/tmp/hostlaunch-test-port-3030.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (file_ >= 0) {
            flock(file_, LOCK_EX);
        }
    }
    // Closing the descriptor releases the flock lock, so the next test program waiting for the
    // port goes on once this fixture is destroyed.
    ~PortLock() {
        if (file_ >= 0) {
            close(file_);
        }
    }
    // A copy would share one descriptor and close it twice, releasing the lock early, so copying
    // and assignment are removed.
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    // Descriptor of the lock file, or negative when it could not be opened. The lock is held for
    // as long as it stays open.
    int file_;
};

// A socket bound to a loopback or wildcard address; TCP ones listen.
class Socket {
public:
    // Constructing the object is itself the probe: socket, bind and, for TCP, listen all run here,
    // and the first failure's errno is kept in error_ rather than thrown. The result of inet_pton
    // is not checked, so address must be a valid literal of the given family.
    Socket(int family, int type, const char* address, int port, bool v6Only = false) {
        handle_ = socket(family, type | SOCK_CLOEXEC, 0);
        if (handle_ < 0) {
            error_ = errno;
            return;
        }
        int on = 1;
        // SO_REUSEADDR lets a port that an earlier case left in TIME_WAIT be bound again, so
        // consecutive cases on 3030 do not fail spuriously.
        setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int bound = -1;
        if (family == AF_INET) {
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address, &where.sin_addr);
            bound = bind(handle_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        } else {
            // With v6Only the IPv6 socket covers IPv6 alone, so it can bind "::" on the same port
            // as the IPv4 wildcard socket. Without it, on a dual-stack default, that bind would
            // clash with the IPv4 one.
            if (v6Only) {
                setsockopt(handle_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            }
            sockaddr_in6 where{};
            where.sin6_family = AF_INET6;
            where.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, address, &where.sin6_addr);
            bound = bind(handle_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        }
        // Thanks to short-circuiting, listen is tried only after bind succeeded, and a UDP socket
        // is only bound. errno is read right after whichever call failed.
        if (bound != 0 || (type == SOCK_STREAM && listen(handle_, 4) != 0)) {
            error_ = errno;
        }
    }
    ~Socket() {
        if (handle_ >= 0) {
            close(handle_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // True only when the socket was created and neither bind nor listen failed.
    bool ok() const { return handle_ >= 0 && error_ == 0; }
    // errno of the first failing call, or 0 when every call succeeded.
    int error() const { return error_; }

private:
    // Stays -1 when socket fails; the destructor closes it only when it is non-negative.
    int handle_ = -1;
    int error_ = 0;
};

// True when nothing listens on TCP port 3030, over IPv4 or IPv6.
bool port3030IsFree() {
    // Judges the port by binding listeners itself. If the IPv4 wildcard bind fails, the port
    // counts as taken. The IPv6 probe counts EAFNOSUPPORT and EADDRNOTAVAIL as free, so machines
    // without IPv6 still run the not-running tests. Both sockets close on return, which frees the
    // port again before hostlaunch runs.
    Socket v4(AF_INET, SOCK_STREAM, "0.0.0.0", 3030);
    if (!v4.ok()) {
        return false;
    }
    Socket v6(AF_INET6, SOCK_STREAM, "::", 3030, true);
    return v6.ok() || v6.error() == EAFNOSUPPORT || v6.error() == EADDRNOTAVAIL;
}

// Polls done every 20 ms and returns true as soon as it holds. It returns false once the limit, 10
// s by default, has passed. done is always called at least once, and a condition that turns true
// during the last sleep is missed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Truncates the file and writes text as raw bytes. Executable files get exactly mode 0700, because
// owner_all replaces every permission bit; that is enough for the shell-script fakes. Write errors
// are not reported.
void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
}

std::string readFile(const fs::path& path) {
    // The binary read keeps the runner copy and the records byte for byte, with no newline
    // translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on '\n' with getline, dropping the newline. A trailing newline adds no empty last
// element, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// True only when the folder exists and is empty. is_empty on a missing folder sets error, and that
// counts as not empty, so waitForRunner keeps waiting.
bool emptyFolder(const fs::path& folder) {
    std::error_code error;
    return fs::is_empty(folder, error) && !error;
}

class HostLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, hence the writable std::string buffer. canonical
        // then resolves symlinks, so paths compare equal to what the fakes record with pwd -P.
        std::string pattern = (fs::path(::testing::TempDir()) / "hostlaunch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        fakes_ = root_ / "fakes";
        records_ = root_ / "records";
        fs::create_directories(fakes_);
        fs::create_directories(records_);
        // The records folder is spliced into the fake scripts inside single quotes, so paths with
        // blanks stay one shell word.
        const std::string records = records_.string();
        // Each fake writes its record in one rename, so a record is whole
        // once it exists. xdg-open also lists the runner's folder and file,
        // which still exist while the runner waits for it, and keeps a copy
        // of the runner.
        writeFile(fakes_ / "pwsh",
                  "#!/bin/sh\n"
                  "{ pwd -P; printf '%s\\n' \"$@\"; } > '" + records + "/pwsh.part'\n"
                  "mv -f '" + records + "/pwsh.part' '" + records + "/pwsh'\n",
                  true);
        // The xdg-open fake runs stat with mode, type and size on each entry directly in TMPDIR
        // and one level down, which are the runner's folder and file. It copies the file to
        // records/runner, then writes its own record with the same rename. stat's errors also land
        // in runner-files, so a missing runner shows up there as text.
        writeFile(fakes_ / "xdg-open",
                  "#!/bin/sh\n"
                  "stat -c '%a %F %s' -- \"$TMPDIR\"/* \"$TMPDIR\"/*/* > '" + records + "/runner-files' 2>&1\n"
                  "cp -- \"$TMPDIR\"/*/* '" + records + "/runner' 2>/dev/null\n"
                  "{ pwd -P; printf '%s\\n' \"$@\"; } > '" + records + "/xdg-open.part'\n"
                  "mv -f '" + records + "/xdg-open.part' '" + records + "/xdg-open'\n",
                  true);
    }

    // Removes the fakes, the records and every app and tmp folder at once. Errors are ignored, so
    // a partly removed tree does not fail the test.
    void TearDown() override {
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // A working folder that holds the front end's "bin/node.exe" and "bin/tray.ps1".
    fs::path makeAppFolder(const fs::path& relative) {
        // create_directories builds every intermediate folder, which the multi-level relative
        // paths of the long case need. Both files stay empty, since only their presence matters.
        const fs::path app = root_ / relative;
        fs::create_directories(app / "bin");
        writeFile(app / "bin" / "node.exe", "");
        writeFile(app / "bin" / "tray.ps1", "");
        return app;
    }

    // Runs `program` (hostlaunch unless given) in `cwd` with the fakes first
    // on PATH and TMPDIR set to `tmp` (unset when empty); its output goes to
    // records/stdout. With `removeCwd`, `cwd` (an empty folder) is removed
    // once the child is in it. Returns the exit status, or -1 when it did not
    // exit normally.
    int launch(const fs::path& cwd, const fs::path& tmp, const std::vector<std::string>& arguments = {},
               bool removeCwd = false, const std::vector<std::string>& program = {HOSTLAUNCH_PATH}) {
        // Copies the parent's environment except PATH and TMPDIR, which are set below. The prefix
        // test "PATH=" matches only that exact variable, so a name such as "XPATH" is kept.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "PATH=", 5) != 0 && std::strncmp(*entry, "TMPDIR=", 7) != 0) {
                environment.emplace_back(*entry);
            }
        }
        const char* path = std::getenv("PATH");
        // The fakes come first on PATH, so pwsh and xdg-open resolve to the recorders. When the
        // parent has no PATH, a fallback keeps sh, stat, cp and mv findable for the fakes.
        environment.push_back("PATH=" + fakes_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        // An empty tmp leaves TMPDIR out altogether, so hostlaunch sees it unset rather than
        // empty.
        if (!tmp.empty()) {
            environment.push_back("TMPDIR=" + tmp.string());
        }
        // program[0] goes to execve, which does no PATH search, so it must be an absolute path
        // such as HOSTLAUNCH_PATH or /bin/sh.
        std::vector<std::string> argumentTexts = program;
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());

        // These char* vectors point into environment and argumentTexts, which live until launch
        // returns and so outlive the execve. They must not be resized after this point.
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (std::string& argument : argumentTexts) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::string out = (records_ / "stdout").string();
        const std::string folder = cwd.string();

        // After fork the child makes only async-signal-safe calls: open, dup2, chdir, rmdir,
        // execve and _exit. Every string is built before the fork. stdout is appended to
        // records/stdout, so output piles up until clearRecords. Status 126 marks a setup failure
        // and 127 a failed exec.
        const pid_t child = fork();
        if (child == 0) {
            int file = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            // With removeCwd the child first enters the folder and then removes it, so hostlaunch
            // starts in a working folder that no longer exists. rmdir only succeeds when the
            // folder is empty.
            if (file < 0 || dup2(file, 1) < 0 || chdir(folder.c_str()) != 0 ||
                (removeCwd && rmdir(folder.c_str()) != 0)) {
                _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        // Waits for hostlaunch itself only. Any process it leaves behind keeps running, which is
        // why the tests then poll with waitForRunner. A failed fork or wait, or death by a signal,
        // gives -1.
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // nullopt when the fake never ran, which EXPECT_FALSE checks. Otherwise returns its lines: the
    // working folder first, then one argument per line. An argument holding a newline would split
    // into several lines.
    std::optional<std::vector<std::string>> record(const char* name) const {
        if (!fs::exists(records_ / name)) {
            return std::nullopt;
        }
        return lines(readFile(records_ / name));
    }

    // Waits until the fake `name` has run and, when `tmp` is given, the
    // runner has removed itself and its folder from it.
    bool waitForRunner(const char* name, const fs::path& tmp) const {
        // A record exists only after the fake's rename, so it is complete. An empty tmp folder
        // shows that the runner removed its file and folder. With an empty tmp, only the record is
        // waited for.
        return waitFor([&] { return fs::exists(records_ / name) && (tmp.empty() || emptyFolder(tmp)); });
    }

    void clearRecords() const {
        // stdout is cleared as well, so each case reads only the output of its own launch.
        for (const char* name : {"pwsh", "xdg-open", "runner-files", "runner", "stdout"}) {
            fs::remove(records_ / name);
        }
    }

    // A program started wrongly would have recorded itself by now.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    void expectTrayStartedFrom(const fs::path& app) const {
        // The fake must have run in app, with exactly these PowerShell arguments and tray.ps1
        // given as an absolute path inside app.
        const std::vector<std::string> expected = {
            app.string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", (app / "bin" / "tray.ps1").string()};
        EXPECT_EQ(record("pwsh"), expected);
        EXPECT_FALSE(record("xdg-open")) << "the page was opened though nothing listens on port 3030";
    }

    // Declared first, so it is constructed before SetUp and destroyed last, after TearDown and the
    // other members. The port lock is therefore held for the whole test.
    PortLock lock_;
    fs::path root_;
    fs::path fakes_;
    fs::path records_;
};

TEST_F(HostLaunch, ListenerOnPort3030OnlyOpensThePage) {
    // One case per loopback family, each standing in for a running front end. hostlaunch should
    // then only open the page.
    struct Case {
        int family;
        const char* address;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    const fs::path app = makeAppFolder("app");
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        clearRecords();
        // Held for the whole iteration so that hostlaunch's probe finds it; it closes at the end
        // of the loop body, before the next case binds.
        Socket frontEnd(c.family, SOCK_STREAM, c.address, 3030);
        if (!frontEnd.ok()) {
            // Without an IPv6 loopback only that case is dropped, with a note; the IPv4 case has
            // already run.
            if (c.family == AF_INET6 && (frontEnd.error() == EADDRNOTAVAIL || frontEnd.error() == EAFNOSUPPORT)) {
                std::printf("IPv6 loopback not available here; the [::1]:3030 case is not run\n");
                continue;
            }
            // GTEST_SKIP returns from the test body, so the remaining cases are not run either.
            GTEST_SKIP() << "port 3030 is taken on this machine (" << std::strerror(frontEnd.error())
                         << "); cannot stand in for the front end";
        }

        // The page is opened by what hostlaunch leaves running, possibly after hostlaunch has
        // exited, so the exit status is checked first and the record is waited for afterwards.
        ASSERT_EQ(launch(app, tmp), 249);
        ASSERT_TRUE(waitForRunner("xdg-open", tmp)) << "the page was not opened, or the runner did not clean up";
        // Gives a wrongly started pwsh time to write its record before its absence is checked.
        settle();

        // The URL is the IPv4 loopback one even in the case where the listener is on [::1].
        EXPECT_EQ(record("xdg-open"), (std::vector<std::string>{app.string(), "http://127.0.0.1:3030"}));
        EXPECT_FALSE(record("pwsh")) << "the tray script was started though the front end runs";
        EXPECT_NE(readFile(records_ / "stdout").find(pagePort3030Message), std::string::npos);

        // While the runner ran, its folder held only the runner, both owner-only.
        const std::vector<std::string> files = lines(readFile(records_ / "runner-files"));
        ASSERT_EQ(files.size(), 2u) << readFile(records_ / "runner-files");
        // stat's %a is the mode in octal, so it is parsed in base 8, and stoul stops at the first
        // blank. Masking with 077 keeps only the group and other bits, and both must be zero.
        const unsigned long folderMode = std::stoul(files[0], nullptr, 8);
        const unsigned long fileMode = std::stoul(files[1], nullptr, 8);
        EXPECT_EQ(folderMode & 077, 0u) << files[0];
        EXPECT_EQ(fileMode & 077, 0u) << files[1];
        EXPECT_NE(files[0].find(" directory "), std::string::npos) << files[0];
        // Also pins the runner's size at 9721 bytes, the same size the shipped-runner test checks
        // on its copy.
        EXPECT_NE(files[1].find(" regular file 9721"), std::string::npos) << files[1];
    }
}

TEST_F(HostLaunch, WithoutListenerStartsTheTrayScriptOfTheWorkingFolder) {
    if (!port3030IsFree()) {
        GTEST_SKIP() << "something listens on port 3030 on this machine; cannot test the not-running case";
    }
    // Three 100-character components below "long/" make both the app path and the TMPDIR path run
    // to over 300 characters.
    const std::string longName(100, 'd');
    const std::string longPath = longName + "/" + longName + "/" + longName;
    struct Case {
        std::string folder;
        std::string tmp;  // relative to the test folder; empty leaves TMPDIR unset
        std::vector<std::string> arguments;
    } cases[] = {
        {"plain", "tmp", {}},
        {"with blanks & ampersand", "tmp with blanks & more", {"a b", "$(touch injected)", "; touch injected", "*"}},
        {"quote's \"double\" $(touch injected) ;*|<>", "tmp", {"`touch injected`"}},
        {"long/" + longPath, "long-tmp/" + longPath, {}},
        {"unset-tmp", "", {}},
    };

    // Folder names and arguments carry blanks, quotes, $(...), backticks, ';', '*' and
    // redirections. Had a shell run any of them, a file named injected would appear in the working
    // folder or in root_, and both are checked below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " | TMPDIR " + c.tmp);
        clearRecords();
        const fs::path app = makeAppFolder(c.folder);
        // An empty c.tmp becomes an empty path. launch then leaves TMPDIR unset, and waitForRunner
        // waits only for the record.
        const fs::path tmp = c.tmp.empty() ? fs::path() : root_ / c.tmp;
        if (!tmp.empty()) {
            fs::create_directories(tmp);
        }

        // The arguments go to hostlaunch. expectTrayStartedFrom requires the exact pwsh argument
        // list, so none of them may reach pwsh.
        ASSERT_EQ(launch(app, tmp, c.arguments), 249);
        ASSERT_TRUE(waitForRunner("pwsh", tmp)) << "the tray script was not started, or the runner did not clean up";
        settle();

        expectTrayStartedFrom(app);
        // A `touch injected` run by a shell would create the file in that shell's working folder:
        // app for the runner, root_ for anything left in the test's own folder.
        EXPECT_FALSE(fs::exists(app / "injected")) << "an argument or folder name ran as a shell command";
        EXPECT_FALSE(fs::exists(root_ / "injected")) << "an argument or folder name ran as a shell command";
    }
}

// A TCP listener on a neighbouring port and a UDP socket on 3030 must not count as a running front
// end, so the tray script is still started.
TEST_F(HostLaunch, OtherSocketsDoNotCountAsTheFrontEnd) {
    if (!port3030IsFree()) {
        GTEST_SKIP() << "something listens on port 3030 on this machine; cannot test the not-running case";
    }
    struct Case {
        const char* name;
        int type;
        int port;
    } cases[] = {{"TCP listener on 30300", SOCK_STREAM, 30300}, {"UDP socket on 3030", SOCK_DGRAM, 3030}};
    const fs::path app = makeAppFolder("app");
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        Socket other(AF_INET, c.type, "127.0.0.1", c.port);
        // A socket that cannot be bound here drops only its case, with a note, because it is not
        // the port under test.
        if (!other.ok()) {
            std::printf("cannot bind the %s here (%s); case not run\n", c.name, std::strerror(other.error()));
            continue;
        }

        ASSERT_EQ(launch(app, tmp), 249);
        ASSERT_TRUE(waitForRunner("pwsh", tmp)) << "the tray script was not started, or the runner did not clean up";
        settle();

        expectTrayStartedFrom(app);
        // The already-running line must be absent too, not only the page.
        EXPECT_EQ(readFile(records_ / "stdout").find(pagePort3030Message), std::string::npos);
    }
}

TEST_F(HostLaunch, RunnerShippedBesideTheFrontEndStartsTheTrayScriptOfItsOwnFolder) {
    // Capture the runner that hostlaunch writes while the page is opened.
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);
    {
        // The listener lives only in this block, so it is closed before the free-port check below.
        Socket frontEnd(AF_INET, SOCK_STREAM, "127.0.0.1", 3030);
        if (!frontEnd.ok()) {
            GTEST_SKIP() << "port 3030 is taken on this machine (" << std::strerror(frontEnd.error()) << ")";
        }
        ASSERT_EQ(launch(makeAppFolder("capture"), tmp), 249);
        ASSERT_TRUE(waitForRunner("xdg-open", tmp));
    }
    // The copy must have the same 9721 bytes that the listener test reads from stat.
    ASSERT_EQ(fs::file_size(records_ / "runner"), 9721u);
    // Moved out of records_, because clearRecords in the loop below removes records/runner.
    fs::copy_file(records_ / "runner", root_ / "runner.sh");
    // The listener above is closed, but another program may have taken the port since, so it is
    // checked again.
    if (!port3030IsFree()) {
        GTEST_SKIP() << "something listens on port 3030 on this machine; cannot test the not-running case";
    }

    // The runner lies beside a front end; it is started from another folder
    // that holds a front end too. Its own folder wins.
    struct Case {
        const char* name;
        std::string runnerPath;  // as given to sh, relative to the working folder when relative
    } cases[] = {
        {"absolute path", (root_ / "own app" / "runner.sh").string()},
        {"relative path", "../own app/runner.sh"},
    };
    // Both folders hold bin/tray.ps1, so a runner that used its working folder would pick the
    // wrong script and fail the comparison with own.
    const fs::path own = makeAppFolder("own app");
    const fs::path working = makeAppFolder("working");
    fs::copy_file(root_ / "runner.sh", own / "runner.sh");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        // Runs the copy by /bin/sh inside working, with the runner's path as its argument, and
        // expects status 0. No TMPDIR folder is waited for, because hostlaunch did not place this
        // runner there.
        ASSERT_EQ(launch(working, tmp, {c.runnerPath}, false, {"/bin/sh"}), 0);
        ASSERT_TRUE(waitForRunner("pwsh", {}));
        settle();

        const std::vector<std::string> expected = {
            working.string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
            (own / "bin" / "tray.ps1").string()};
        std::vector<std::string> got = record("pwsh").value_or(std::vector<std::string>{});
        ASSERT_EQ(got.size(), expected.size());
        // The -File argument may be relative, as in the "../own app" case, so it is resolved
        // against the fake's working folder and compared as a canonical path. It is then replaced
        // so that the rest of the list compares exactly.
        EXPECT_EQ(fs::weakly_canonical(working / got.back()), expected.back()) << got.back();
        got.back() = expected.back();
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(record("xdg-open"));
        // The runner removes itself only when hostlaunch started it, so the shipped copy must
        // still be there.
        EXPECT_TRUE(fs::exists(own / "runner.sh")) << "a runner not started by hostlaunch removed itself";
    }
}

TEST_F(HostLaunch, RemovedWorkingFolderKeepsTheTrayScriptInsideIt) {
    if (!port3030IsFree()) {
        GTEST_SKIP() << "something listens on port 3030 on this machine; cannot test the not-running case";
    }
    const fs::path gone = root_ / "gone";
    fs::create_directories(gone);
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);

    // launch removes gone once the child is inside it, so hostlaunch's working folder no longer
    // exists.
    ASSERT_EQ(launch(gone, tmp, {}, true), 249);
    ASSERT_TRUE(waitForRunner("pwsh", tmp));

    // The fake cannot name its working folder either; only its arguments count.
    const std::vector<std::string> expected = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "./bin/tray.ps1"};
    // pwd -P fails in the removed folder and its error goes to stderr, so the record may hold only
    // the arguments. Only the last five lines are compared, and the script path must be
    // ./bin/tray.ps1, relative to the removed folder.
    const std::vector<std::string> got = record("pwsh").value_or(std::vector<std::string>{});
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - expected.size(), got.end()), expected)
        << "the tray script's path left the working folder";
}

TEST_F(HostLaunch, RunnerThatCannotBeWrittenExitsZeroAndStartsNothing) {
    const fs::path app = makeAppFolder("app");

    // TMPDIR names a folder that does not exist, so the runner cannot be written. hostlaunch must
    // then exit 0 and start neither fake. No port check is made, since neither fake may run
    // whatever the port's state.
    EXPECT_EQ(launch(app, root_ / "no such folder"), 0);
    settle();

    EXPECT_FALSE(record("pwsh"));
    EXPECT_FALSE(record("xdg-open"));
}

}  // namespace
