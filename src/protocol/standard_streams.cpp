#include "protocol/standard_streams.h"

#include "base/utf8.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"
#include "protocol/response.h"

namespace kavri {

Outcome<SecretBytes> read_request_text(Env& env) {
  SecretBytes text;
  SysStatus read = read_to_end(env, env.standard_stream(StandardStream::Input), text.bytes());
  if (!read.ok() && !read.is(ErrorKind::BadHandle)) {
    return fail("Unable to read helper request: " + system_error_text(read.error),
                read.is(ErrorKind::NoMemory) ? FailureCode::Unavailable : FailureCode::Other);
  }
  if (!is_valid_utf8(text.bytes())) return fail("Unable to read helper request: stream did not contain valid UTF-8");
  return text;
}

namespace {

int report_unwritten(Env& env, std::string_view why) {
  std::string diagnostic = "kavri-secure-helper: unable to write the response: " + std::string(why) + "\n";
  (void)write_all(env, env.standard_stream(StandardStream::Error), diagnostic);
  return 1;
}

// Standard output as a sink; a closed one takes everything.
class StandardOutput : public json::TextSink {
 public:
  explicit StandardOutput(Env& env) : env_(env) {}
  bool take(std::string_view text) override {
    taken_ = true;
    SysStatus wrote = write_all(env_, env_.standard_stream(StandardStream::Output), text);
    if (!wrote.ok() && !wrote.is(ErrorKind::BadHandle)) error_ = wrote.error;
    return error_.kind == ErrorKind::None;
  }
  bool taken() const { return taken_; }
  bool failed() const { return error_.kind != ErrorKind::None; }
  const SystemError& error() const { return error_; }

 private:
  Env& env_;
  bool taken_ = false;
  SystemError error_;
};

}  // namespace

int write_response_line(Env& env, std::string_view line) {
  SysStatus wrote = write_all(env, env.standard_stream(StandardStream::Output), line);
  if (wrote.ok() || wrote.is(ErrorKind::BadHandle)) return 0;
  return report_unwritten(env, system_error_text(wrote.error));
}

int write_response(Env& env, const Outcome<json::Document>& outcome) {
  StandardOutput output(env);
  // The pieces of the line hold the state's plaintext: the buffer is wiped.
  SecretBytes rest;
  Status written = kavri::write_response(outcome, rest.bytes(), output);
  if (output.failed()) return report_unwritten(env, system_error_text(output.error()));
  if (written.ok()) return write_response_line(env, rest.bytes());
  if (!output.taken()) return write_response_line(env, kFallbackResponseLine);
  return report_unwritten(env, written.error());
}

}  // namespace kavri
