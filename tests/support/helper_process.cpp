#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/child_process.h"

extern char** environ;

namespace kavri::testing {
namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::string& input, const ProcessOptions& options) {
  PipeEnds in, out, err;
  if (make_pipe(in) != 0 || make_pipe(out) != 0 || make_pipe(err) != 0) throw std::runtime_error("pipe failed");
  // The flag belongs to the pipe end that the child inherits.
  if (options.nonblocking_stdin) check(fcntl(in.read.get(), F_SETFL, O_NONBLOCK) == 0 ? 0 : errno, "O_NONBLOCK");
  if (options.nonblocking_stdout) check(fcntl(out.write.get(), F_SETFL, O_NONBLOCK) == 0 ? 0 : errno, "O_NONBLOCK");
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  if (options.close_stdin) {
    check(posix_spawn_file_actions_addclose(&actions, 0), "close stdin");
  } else if (!options.stdin_path.empty()) {
    check(posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0), "open stdin");
  } else {
    check(posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0), "dup stdin");
  }
  if (options.close_stdout) {
    check(posix_spawn_file_actions_addclose(&actions, 1), "close stdout");
  } else {
    check(posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1), "dup stdout");
  }
  check(posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2), "dup stderr");

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = options.wrapper;
  words.push_back(program);
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // An ignored signal stays ignored across exec. SIGCHLD is back to what it
  // was before any input is written, so a child that reads its input first
  // cannot end (and be reaped by the system) while it is ignored here.
  struct sigaction previous_sigchld = {};
  if (options.sigchld_ignored) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous_sigchld);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (options.sigchld_ignored) sigaction(SIGCHLD, &previous_sigchld, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  check(rc, "posix_spawn");
  // Closed before the input is complete, so before the child can write.
  if (options.stdout_reader_gone) out.read.reset();

  // Feed the input while draining both outputs, so that no pipe fills up;
  // or, with a delay for the outputs, write all of it first.
  ProcessResult result;
  std::size_t written = 0;
  if (options.close_stdin || !options.stdin_path.empty() || input.empty()) in.write.reset();
  signal(SIGPIPE, SIG_IGN);
  std::this_thread::sleep_for(std::chrono::milliseconds(options.input_delay_ms));
  if (options.output_delay_ms > 0) {
    for (ssize_t w = 0; in.write.valid() && written < input.size(); written += static_cast<std::size_t>(w)) {
      w = write(in.write.get(), input.data() + written, input.size() - written);
      if (w < 0) break;
    }
    in.write.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(options.output_delay_ms));
  }
  while (out.read.valid() || err.read.valid() || in.write.valid()) {
    pollfd fds[3];
    int n = 0;
    if (out.read.valid()) fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[n++] = {err.read.get(), POLLIN, 0};
    if (in.write.valid()) fds[n++] = {in.write.get(), POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write.get()) {
        ssize_t w = write(fds[i].fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) in.write.reset();
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      bool is_out = fds[i].fd == out.read.get();
      if (r <= 0) {
        (is_out ? out.read : err.read).reset();
      } else {
        (is_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> deadline_wrapper(int seconds, std::size_t address_space) {
  std::vector<std::string> wrapper = {"timeout", "-s", "KILL", std::to_string(seconds)};
  if (address_space != 0) wrapper.insert(wrapper.end(), {"prlimit", "--as=" + std::to_string(address_space), "--"});
  return wrapper;
}

}  // namespace kavri::testing
