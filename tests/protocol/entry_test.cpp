// The frame around the handlers: reading the request, the response line and
// its writing, in process through a wrapped Env and end to end through the
// built helper.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "helper_process.h"
#include "platform/env.h"
#include "platform/system_error.h"
#include "protocol/response.h"
#include "protocol/standard_streams.h"

namespace kavri {
namespace {

// Standard input and output replaced by strings, with scripted failures.
class StreamsEnv : public EnvWrapper {
 public:
  StreamsEnv() : EnvWrapper(default_env()) {}

  std::string input;
  std::size_t read_chunk = 1 << 20;
  int read_error = 0;           // failed with once the input is half read
  bool interrupt_each = false;  // every other call fails with EINTR
  std::size_t write_chunk = 1 << 20;
  int write_error = 0;
  std::string out, err;

  SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) override {
    if (file != standard_stream(StandardStream::Input)) return EnvWrapper::read_file(file, data, size);
    if (interrupt_each && (interrupted_ = !interrupted_)) return {0, error_from_errno(EINTR)};
    if (read_error != 0 && position_ >= input.size() / 2) return {0, error_from_errno(read_error)};
    std::size_t n = std::min({size, read_chunk, input.size() - position_});
    input.copy(static_cast<char*>(data), n, position_);
    position_ += n;
    return {n, {}};
  }

  SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) override {
    if (file == standard_stream(StandardStream::Error)) {
      err.append(static_cast<const char*>(data), size);
      return {size, {}};
    }
    if (file != standard_stream(StandardStream::Output)) return EnvWrapper::write_file(file, data, size);
    if (interrupt_each && (interrupted_ = !interrupted_)) return {0, error_from_errno(EINTR)};
    if (write_error != 0) return {0, error_from_errno(write_error)};
    std::size_t n = std::min(size, write_chunk);
    out.append(static_cast<const char*>(data), n);
    return {n, {}};
  }

 private:
  std::size_t position_ = 0;
  bool interrupted_ = false;
};

TEST(RequestText, IsReadWholeThroughShortAndInterruptedReads) {
  StreamsEnv env;
  for (int i = 0; i < 30000; ++i) env.input += "{\"k\":" + std::to_string(i) + "}";
  env.read_chunk = 7;
  env.interrupt_each = true;
  Outcome<SecretBytes> text = read_request_text(env);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value().bytes(), env.input);
}

TEST(RequestText, ReportsReadFailuresAndBytesThatAreNotUtf8) {
  StreamsEnv failing;
  failing.input = "{\"action\":\"read_state\"}";
  failing.read_error = EIO;
  Outcome<SecretBytes> text = read_request_text(failing);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Unable to read helper request: " + system_error_text(EIO));

  StreamsEnv not_utf8;
  not_utf8.input = "{\"action\":\"read_state\"}\n\xC3";
  text = read_request_text(not_utf8);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Unable to read helper request: stream did not contain valid UTF-8");
}

// `write` puts `line` out through a slow stream interrupted at every other
// call, which gets it whole, and through a broken pipe, which is reported.
template <class Write>
void expect_written_whole_or_reported(Write write, const std::string& line, std::size_t chunk) {
  StreamsEnv slow;
  slow.write_chunk = chunk;
  slow.interrupt_each = true;
  EXPECT_EQ(write(slow), 0);
  EXPECT_EQ(slow.out, line);

  StreamsEnv broken;
  broken.write_error = EPIPE;
  EXPECT_NE(write(broken), 0);
  EXPECT_NE(broken.err.find(system_error_text(EPIPE)), std::string::npos) << broken.err;
}

TEST(ResponseLine, IsWrittenWholeOrReportedOnStandardError) {
  const std::string line = "{\"ok\":true,\"result\":{}}\n";
  expect_written_whole_or_reported([&line](Env& env) { return write_response_line(env, line); }, line, 3);

  StreamsEnv closed;
  closed.write_error = EBADF;
  EXPECT_EQ(write_response_line(closed, line), 0);
  EXPECT_EQ(closed.err, "");
}

TEST(ResponseLine, HoldsResultOrErrorOnOneLine) {
  json::Document success;
  success.root = json::make_object(success.arena, {{"approved", json::Value::boolean(false)}});
  EXPECT_EQ(response_line(std::move(success)), "{\"ok\":true,\"result\":{\"approved\":false}}\n");
  EXPECT_EQ(response_line(json::Document{}), "{\"ok\":true,\"result\":null}\n");
  EXPECT_EQ(response_line(fail("bad \"x\"\\ \t\nnext")), "{\"ok\":false,\"error\":\"bad \\\"x\\\"\\\\ \\t\\nnext\"}\n");

  json::Document unwritable;
  unwritable.root = json::Value::floating(std::nan(""));
  EXPECT_EQ(response_line(std::move(unwritable)), kFallbackResponseLine);
  EXPECT_EQ(std::string(kFallbackResponseLine).size(), 60u);  // 59 bytes and the line feed
}

// A large result goes out in pieces as it is written; the line is the same.
TEST(ResponseLine, ALargeResultIsWrittenInPiecesAsOneLine) {
  json::Document large;
  std::string text(300000, 'x');
  const json::Value items[] = {json::Value::string(text), json::Value::verbatim(R"({"a":[1,2]})")};
  large.root = json::Value::array(items, 2);
  const Outcome<json::Document> outcome(std::move(large));
  const std::string line = response_line(outcome);
  EXPECT_EQ(line, "{\"ok\":true,\"result\":[\"" + text + "\",{\"a\":[1,2]}]}\n");
  expect_written_whole_or_reported([&outcome](Env& env) { return write_response(env, outcome); }, line, 4096);

  json::Document unwritable;
  unwritable.root = json::Value::floating(std::nan(""));
  StreamsEnv fallback;
  EXPECT_EQ(write_response(fallback, std::move(unwritable)), 0);
  EXPECT_EQ(fallback.out, kFallbackResponseLine);
}

const char kEmptyInputLine[] =
    "{\"ok\":false,\"error\":\"Invalid helper request: EOF while parsing a value at line 1 column 0\"}\n";

TEST(Entry, ClosedStandardInputReadsAsEmpty) {
  testing::ProcessOptions options;
  options.close_stdin = true;
  testing::ProcessResult result = testing::run_helper("", options);
  EXPECT_EQ(result.out, kEmptyInputLine);
  EXPECT_EQ(result.exit_status, 0);
}

TEST(Entry, ClosedStandardOutputDiscardsTheLine) {
  testing::ProcessOptions options;
  options.close_stdout = true;
  testing::ProcessResult result = testing::run_helper("{}", options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(Entry, OutputToAPipeWithoutReaderFailsWithADiagnostic) {
  testing::ProcessOptions options;
  options.stdout_reader_gone = true;
  testing::ProcessResult result = testing::run_helper("{}", options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_NE(result.exit_status, 0);
  EXPECT_NE(result.err.find(system_error_text(EPIPE)), std::string::npos) << result.err;
}

// A parent may hand over its pipes in non-blocking mode and write or read
// late: the helper waits for them and answers as over blocking ones.
TEST(Entry, NonBlockingStreamsGiveTheSameLine) {
  // An unknown action is named in the error, so a long name makes a long line.
  const std::string large = R"({"action":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string input;
    bool nonblocking_stdin, nonblocking_stdout;
    int input_delay_ms, output_delay_ms;
  };
  const Case cases[] = {
      {"standard input, written late", R"({"action":"none"})", true, false, 300, 0},
      {"standard output, read late", large, false, true, 0, 300},
      {"both, written and read late", large, true, true, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProcessResult blocking = testing::run_helper(c.input);
    ASSERT_EQ(blocking.out.find("{\"ok\":false,\"error\":\"Invalid helper request: unknown variant `"), 0u);
    testing::ProcessOptions options;
    options.nonblocking_stdin = c.nonblocking_stdin;
    options.nonblocking_stdout = c.nonblocking_stdout;
    options.input_delay_ms = c.input_delay_ms;
    options.output_delay_ms = c.output_delay_ms;
    const testing::ProcessResult result = testing::run_helper(c.input, options);
    EXPECT_EQ(result.out.size(), blocking.out.size());
    EXPECT_TRUE(result.out == blocking.out) << result.out.substr(0, 200);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST(Entry, InputThatIsNotUtf8AnywhereIsRefused) {
  const char kRefused[] =
      "{\"ok\":false,\"error\":\"Unable to read helper request: stream did not contain valid UTF-8\"}\n";
  for (std::string input : {std::string("{\"action\":\"read_state\"}\n\xFF"), std::string("{\"action\":\"\xC0\xAF\"}"),
                            std::string("\xED\xA0\x80")}) {
    testing::ProcessResult result = testing::run_helper(input);
    EXPECT_EQ(result.out, kRefused);
    EXPECT_EQ(result.exit_status, 0);
  }
}

#if !defined(_WIN32)  // POSIX only: the memory limit is prlimit's, the endless input /dev/zero
// A request larger than the memory the process can have is refused with the
// read's own text, as a response line: a regular file on standard input that
// claims 100 GB, and an input that never ends.
TEST(Entry, InputTooLargeToHoldIsRefusedAsALine) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << "the sanitizers need an unlimited address space";
  // The limit would bind a wrapper such as valgrind or qemu-user rather than the helper.
  if (const char* wrapper = std::getenv("KAVRI_HELPER_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
    GTEST_SKIP() << "the helper runs under " << wrapper;
  }
  const std::string refused =
      R"({"ok":false,"error":"Unable to read helper request: )" + system_error_text(ENOMEM) + "\"}\n";
  EXPECT_EQ(refused,
            "{\"ok\":false,\"error\":\"Unable to read helper request: Cannot allocate memory (os error 12)\"}\n");
  char sparse[] = "/tmp/kavri-request-XXXXXX";
  int fd = mkstemp(sparse);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{100} << 30), 0);
  close(fd);
  for (const char* input : {static_cast<const char*>(sparse), "/dev/zero"}) {
    SCOPED_TRACE(input);
    testing::ProcessOptions options;
    options.stdin_path = input;
    options.wrapper = testing::deadline_wrapper(60, std::size_t{256} << 20);
    testing::ProcessResult result = testing::run_helper("", options);
    EXPECT_EQ(result.out, refused) << result.err;
    EXPECT_EQ(result.exit_status, 0);
  }
  unlink(sparse);
}
#endif

}  // namespace
}  // namespace kavri
