#include "protocol/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stream_io.h"
#include "platform/system_error.h"
#include "protocol/utf8.h"

namespace kavri {

void occupy_closed_standard_streams(Env& env) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (env.file_size(fd).error != EBADF) continue;
    // open(2) takes the lowest free number, which is this one.
    SysResult<int> opened = env.open_file("/dev/null", O_RDWR, 0);
    if (opened.ok() && opened.value != fd) env.close_file(opened.value);
  }
}

Outcome<std::string> read_request_text(Env& env) {
  std::string text;
  SysStatus read = read_to_end(env, STDIN_FILENO, text);
  if (!read.ok() && read.error != EBADF) return fail("Unable to read helper request: " + system_error_text(read.error));
  if (!is_valid_utf8(text)) return fail("Unable to read helper request: stream did not contain valid UTF-8");
  return text;
}

int write_response_line(Env& env, std::string_view line) {
  SysStatus wrote = write_all(env, STDOUT_FILENO, line);
  if (wrote.ok() || wrote.error == EBADF) return 0;
  std::string diagnostic =
      "kavri-secure-helper: unable to write the response: " + system_error_text(wrote.error) + "\n";
  (void)write_all(env, STDERR_FILENO, diagnostic);
  return 1;
}

}  // namespace kavri
