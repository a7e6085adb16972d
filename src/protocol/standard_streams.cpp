#include "protocol/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < 4096) text.resize(text.empty() ? 65536 : text.size() * 2);
    SysResult<std::size_t> got = env.read_file(STDIN_FILENO, text.data() + used, text.size() - used);
    if (!got.ok()) {
      if (got.error == EINTR) continue;
      if (got.error == EBADF) break;
      return fail("Unable to read helper request: " + system_error_text(got.error));
    }
    if (got.value == 0) break;
    used += got.value;
  }
  text.resize(used);
  if (!is_valid_utf8(text)) return fail("Unable to read helper request: stream did not contain valid UTF-8");
  return text;
}

int write_response_line(Env& env, std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    SysResult<std::size_t> wrote = env.write_file(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (!wrote.ok()) {
      if (wrote.error == EINTR) continue;
      if (wrote.error == EBADF) return 0;
      std::string diagnostic =
          "kavri-secure-helper: unable to write the response: " + system_error_text(wrote.error) + "\n";
      (void)env.write_file(STDERR_FILENO, diagnostic.data(), diagnostic.size());
      return 1;
    }
    done += wrote.value;
  }
  return 0;
}

}  // namespace kavri
