/*
 * Starts the built programs as child processes, captures their exit status and output, and finds
 * the message files the tests read. Every temporary directory sits under one per-process root,
 * made on first use and removed at exit. run_program and run_through_pipe each make a directory,
 * send the child's standard streams to files there, wait for the child, read the files back and
 * delete the directory. run_through_pipe feeds standard input through a pipe, paced as Feed says.
 * The file lists are sorted so tests see a stable order.
 */
#include "programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace fs = std::filesystem;

namespace moxtest {

std::string program_path(const std::string &name)
{
    // The path is not checked here; a missing program shows up as a posix_spawn failure in the
    // runners.
    return std::string(MOX_BIN_DIR) + "/" + name;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// Every temporary directory of a test process lives under one root that is
// removed when the process exits, so test runs leave nothing behind.
class TempRoot {
  public:
    const std::string &path()
    {
        // The root is made lazily, so a process that never asks for a temporary directory creates
        // none.
        if (path_.empty()) {
            std::string base = fs::temp_directory_path().string() + "/moxtest-XXXXXX";
            // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer
            // rather than the string's own data.
            std::vector<char> name(base.begin(), base.end());
            name.push_back('\0');
            if (!mkdtemp(name.data()))
                throw std::runtime_error("mkdtemp failed");
            path_ = name.data();
        }
        return path_;
    }
    ~TempRoot()
    {
        if (!path_.empty()) {
            std::error_code ec;
            // The error_code overload keeps the destructor from throwing during exit.
            fs::remove_all(path_, ec);
        }
    }

  private:
    std::string path_;
};

// A static object, so its destructor removes the whole root at normal process exit.
TempRoot temp_root;

} // namespace

std::vector<std::string> walk_case_messages()
{
    // sample.eml lives outside tests/data and so is added by hand before the directory scan.
    std::vector<std::string> files = {std::string(MOX_SOURCE_DIR) + "/examples/sample.eml"};
    for (const auto &entry : fs::directory_iterator(std::string(MOX_SOURCE_DIR) + "/tests/data"))
        if (entry.path().extension() == ".eml")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string make_temp_dir()
{
    // Each call makes a new directory under the shared root, and mkdtemp picks a name not already
    // taken.
    std::string base = temp_root.path() + "/XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return std::string(name.data());
}

std::string write_temp_file(const std::string &bytes, const std::string &name)
{
    // A fresh directory for each file lets many calls use the same name without clashing.
    std::string path = make_temp_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

RunResult run_program(const std::string &name, const std::vector<std::string> &args,
                      const std::string &input, const std::string &stdout_path)
{
    std::string dir = make_temp_dir();
    std::string in_path = dir + "/stdin";
    // With stdout_path given, output goes there and result.out stays empty; "/dev/full", for
    // example, makes every write fail.
    std::string out_path = stdout_path.empty() ? dir + "/stdout" : stdout_path;
    std::string err_path = dir + "/stderr";
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child before exec and replace only its descriptors 0 to 2.
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(
        &actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::string path = program_path(name);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    RunResult result;
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw std::runtime_error("cannot start " + path);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit of 3 gives 3; death by signal 11 gives 128 + 11 = 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_path.empty())
        result.out = read_file(out_path);
    result.err = read_file(err_path);
    // Without an error_code this throws if removal fails. A caller-given stdout_path lies outside
    // dir and is kept.
    fs::remove_all(dir);
    return result;
}

RunResult run_through_pipe(const std::string &name, const std::vector<std::string> &args,
                           const std::string &input, Feed feed)
{
    const std::string dir = make_temp_dir();
    const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both original pipe ends are closed in the child, so the parent holds the only write end and
    // the child sees end of input when it closes.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(
        &actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(
        &actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string path = program_path(name);
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (spawned != 0) {
        close(fds[1]);
        throw std::runtime_error("cannot start " + path);
    }
    // With SIGPIPE ignored, a child that stops reading makes write fail with EPIPE instead of
    // killing the test process. The setting lasts for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    size_t at = 0;
    while (at < input.size()) {
        size_t n = 1;
        if (feed == Feed::cut_after_cr) {
            const size_t cr = input.find('\r', at);
            // For "a\rb\r\nc" the pieces are "a\r" (at 0, n 2), "b\r" (at 2, n 2), then "\nc" (at
            // 4, n 2).
            n = (cr == std::string::npos ? input.size() : cr + 1) - at;
            // Waits in 100 µs steps while the pipe still holds unread bytes, so the child has
            // taken the previous piece first; an ioctl error ends the wait.
            for (int unread = 1; ioctl(fds[1], FIONREAD, &unread) == 0 && unread > 0;)
                usleep(100);
        }
        ssize_t w;
        do {
            w = write(fds[1], input.data() + at, n);
        } while (w < 0 && errno == EINTR);
        // Writes may be partial, so at moves by w. An error such as EPIPE or a zero write stops
        // feeding and drops the rest of the input.
        if (w <= 0)
            break;
        at += static_cast<size_t>(w);
    }
    // Closing the write end gives the child end of input.
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove_all(dir);
    return result;
}

RunResult run_shell(const std::string &command)
{
    RunResult r;
    FILE *pipe = popen(command.c_str(), "r");
    // When popen fails, the result keeps status -1 and empty output.
    if (pipe == nullptr)
        return r;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        r.out.append(chunk, got);
    const int status = pclose(pipe);
    // A failing pclose also returns -1, so it maps to -1 here.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string corpus_dir()
{
    std::string dir = std::string(MOX_SOURCE_DIR) + "/../shared/corpus";
    std::error_code ec;
    // canonical resolves the "..". Both a missing directory and an is_directory error give "".
    return fs::is_directory(dir, ec) ? fs::canonical(dir).string() : std::string();
}

std::vector<std::string> corpus_messages()
{
    std::vector<std::string> files;
    std::string dir = corpus_dir();
    if (dir.empty())
        return files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::string rel = fs::relative(entry.path(), dir).string();
        // The prefix test skips everything whose relative path starts with LICENSES, plus
        // SOURCES.md at the top.
        if (rel.rfind("LICENSES", 0) == 0 || rel == "SOURCES.md")
            continue;
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace moxtest
