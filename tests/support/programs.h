// Running the built programs and finding test data.
#ifndef MOX_TEST_PROGRAMS_H
#define MOX_TEST_PROGRAMS_H

#include <string>
#include <vector>

namespace moxtest {

struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

// Path of a built program (build/bin/<name>).
std::string program_path(const std::string &name);

// Runs program `name` with args, standard input from a file holding `input`
// (empty by default).  stdout_path, when not empty, replaces the captured
// standard output (for example "/dev/full").
RunResult run_program(const std::string &name, const std::vector<std::string> &args,
                      const std::string &input = std::string(),
                      const std::string &stdout_path = std::string());

// How run_through_pipe writes standard input.
enum class Feed {
    one_byte,     // one byte per write
    cut_after_cr, // pieces that end after each CR, each written only once
                  // the program has read the one before, so that every read
                  // the program makes ends between a CR and what follows it
};

// Runs program `name` with standard input from a pipe fed as `feed` says.
// A program that stops reading early sees EPIPE, not a signal.
RunResult run_through_pipe(const std::string &name, const std::vector<std::string> &args,
                           const std::string &input, Feed feed = Feed::one_byte);

// Runs a shell command: its exit status (-1 when it did not exit normally)
// and its standard output; standard error passes through.
RunResult run_shell(const std::string &command);

// The shared message corpus, or "" when it is absent (callers GTEST_SKIP).
std::string corpus_dir();

// Every message file below the corpus, sorted; empty when it is absent.
std::vector<std::string> corpus_messages();

// The messages with an expected walk log beside them: every tests/data/*.eml
// and the shipped example examples/sample.eml, sorted.
std::vector<std::string> walk_case_messages();

// A fresh private directory under the test temporary directory.
std::string make_temp_dir();

// Writes bytes to a new file in a fresh temporary directory; returns its path.
std::string write_temp_file(const std::string &bytes, const std::string &name = "input");

std::string read_file(const std::string &path);

} // namespace moxtest

#endif
