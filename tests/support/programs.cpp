#include "programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    return std::string(MOX_BIN_DIR) + "/" + name;
}

std::string read_file(const std::string &path)
{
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
        if (path_.empty()) {
            std::string base = fs::temp_directory_path().string() + "/moxtest-XXXXXX";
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
            fs::remove_all(path_, ec);
        }
    }

  private:
    std::string path_;
};

TempRoot temp_root;

} // namespace

std::vector<std::string> walk_case_messages()
{
    std::vector<std::string> files = {std::string(MOX_SOURCE_DIR) + "/examples/sample.eml"};
    for (const auto &entry : fs::directory_iterator(std::string(MOX_SOURCE_DIR) + "/tests/data"))
        if (entry.path().extension() == ".eml")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string make_temp_dir()
{
    std::string base = temp_root.path() + "/XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return std::string(name.data());
}

std::string write_temp_file(const std::string &bytes, const std::string &name)
{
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
    std::string out_path = stdout_path.empty() ? dir + "/stdout" : stdout_path;
    std::string err_path = dir + "/stderr";
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_path.empty())
        result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove_all(dir);
    return result;
}

std::string corpus_dir()
{
    std::string dir = std::string(MOX_SOURCE_DIR) + "/../shared/corpus";
    std::error_code ec;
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
        if (rel.rfind("LICENSES", 0) == 0 || rel == "SOURCES.md")
            continue;
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace moxtest
