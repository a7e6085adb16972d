// Runs the built helper as a child process: bytes in, line out, exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavri::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // exit code, or -1 when the child did not exit normally
  int signal = 0;        // the signal that ended the child, if any
};

struct ProcessOptions {
  // Arguments after the program's name.
  std::vector<std::string> arguments;
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  bool close_stdin = false;         // start the child with standard input closed
  std::string stdin_path;           // when set, standard input is this file, opened for reading, in place of the input
  bool close_stdout = false;        // start the child with standard output closed
  bool stdout_reader_gone = false;  // standard output is a pipe whose reading end is already closed
  bool sigchld_ignored = false;     // the child starts with SIGCHLD ignored, as under a parent that ignores it
  bool nonblocking_stdin = false;   // the pipe on the child's standard input is in non-blocking mode
  bool nonblocking_stdout = false;  // the pipe on the child's standard output is in non-blocking mode
  int input_delay_ms = 0;           // the input is written only this many milliseconds after the start
  int output_delay_ms = 0;          // the outputs are read only this many milliseconds after the whole input is written
  // A command that runs the program, its arguments first (timeout, strace...).
  // run_helper puts the helper_wrapper() tool, if any, inside it, next to the helper.
  std::vector<std::string> wrapper;
};

// Whether the tests run in the sanitizer build, where the helper needs an
// address space far larger than it uses.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A wrapper that kills the program after `seconds`, so that a test of a call
// that must not wait fails instead of hanging, and, when `address_space` is not
// 0, limits the program's address space to that many bytes.
std::vector<std::string> deadline_wrapper(int seconds, std::size_t address_space = 0);

// Runs `program` with the options' arguments (under the wrapper, if any; a bare name is looked up on PATH),
// writes `input` to its standard input and closes it, and collects both output streams until the child exits.
ProcessResult run_process(const std::string& program, const std::string& input, const ProcessOptions& options = {});

// The tool every helper of this run starts under (valgrind, qemu-user): the words of
// KAVRI_HELPER_WRAPPER, split at spaces; empty when it is unset.
std::vector<std::string> helper_wrapper();

// run_process on the helper built with the tests.
ProcessResult run_helper(const std::string& input, const ProcessOptions& options = {});

}  // namespace kavri::testing
