#include "protocol/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"
#include "protocol/response.h"

namespace kavri {

void occupy_closed_standard_streams(Env& env) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (env.file_size(fd).error != EBADF) continue;
    // open(2) takes the lowest free number, which is this one.
    SysResult<int> opened = env.open_file("/dev/null", O_RDWR, 0);
    if (opened.ok() && opened.value != fd) env.close_file(opened.value);
  }
}

Outcome<SecretBytes> read_request_text(Env& env) {
  SecretBytes text;
  SysStatus read = read_to_end(env, STDIN_FILENO, text.bytes());
  if (!read.ok() && read.error != EBADF) {
    return fail("Unable to read helper request: " + system_error_text(read.error),
                read.error == ENOMEM ? FailureCode::Unavailable : FailureCode::Other);
  }
  if (!is_valid_utf8(text.bytes())) return fail("Unable to read helper request: stream did not contain valid UTF-8");
  return text;
}

namespace {

int report_unwritten(Env& env, std::string_view why) {
  std::string diagnostic = "kavri-secure-helper: unable to write the response: " + std::string(why) + "\n";
  (void)write_all(env, STDERR_FILENO, diagnostic);
  return 1;
}

// Standard output as a sink; a closed one takes everything.
class StandardOutput : public json::TextSink {
 public:
  explicit StandardOutput(Env& env) : env_(env) {}
  bool take(std::string_view text) override {
    taken_ = true;
    SysStatus wrote = write_all(env_, STDOUT_FILENO, text);
    if (!wrote.ok() && wrote.error != EBADF) error_ = wrote.error;
    return error_ == 0;
  }
  bool taken() const { return taken_; }
  int error() const { return error_; }

 private:
  Env& env_;
  bool taken_ = false;
  int error_ = 0;
};

}  // namespace

int write_response_line(Env& env, std::string_view line) {
  SysStatus wrote = write_all(env, STDOUT_FILENO, line);
  if (wrote.ok() || wrote.error == EBADF) return 0;
  return report_unwritten(env, system_error_text(wrote.error));
}

int write_response(Env& env, const Outcome<json::Document>& outcome) {
  StandardOutput output(env);
  // The pieces of the line hold the state's plaintext: the buffer is wiped.
  SecretBytes rest;
  Status written = kavri::write_response(outcome, rest.bytes(), output);
  if (output.error() != 0) return report_unwritten(env, system_error_text(output.error()));
  if (written.ok()) return write_response_line(env, rest.bytes());
  if (!output.taken()) return write_response_line(env, kFallbackResponseLine);
  return report_unwritten(env, written.error());
}

}  // namespace kavri
