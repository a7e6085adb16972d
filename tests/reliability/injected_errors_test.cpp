// System-call failures injected into the real, unmodified binary by strace:
// the response line carries the failing step's text with the kernel's own
// error description, and the store still reads its document afterwards.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "helper_session.h"
#include "platform/system_error.h"

namespace kavri::testing {
namespace {

const std::string kStored = R"({"marker":"old","revision":1})";

TEST(InjectedErrors, TheRealBinaryReportsTheFailingStepAndKeepsTheStore) {
  if (long_proofs_skipped()) GTEST_SKIP() << "runs in the optimised build on the bare helper only";
  struct Case {
    std::string request;
    const char* call;  // the nth call of this name on the store's paths fails
    int nth;
    const char* error_name;
    int error;
    const char* text;
  };
  const std::string update = swap_request(1, R"({"marker":"new"})");
  const Case cases[] = {
      {kReadRequest, "flock", 1, "EINTR", EINTR, "Unable to acquire companion update lock: "},
      {kReadRequest, "openat", 3, "EACCES", EACCES, "Unable to read encrypted companion state: "},
      {kReadRequest, "read", 1, "EIO", EIO, "Unable to read encrypted companion state: "},
      {update, "openat", 4, "ENOSPC", ENOSPC, "Unable to stage encrypted companion state: "},
      {update, "write", 2, "ENOSPC", ENOSPC, "Unable to persist encrypted companion state: "},
      {update, "fdatasync", 1, "EIO", EIO, "Unable to persist encrypted companion state: "},
      {update, "renameat", 1, "EACCES", EACCES, "Unable to stage the previous companion state: "},
      {update, "renameat", 2, "EXDEV", EXDEV, "Unable to activate encrypted companion state: "},
      {delete_request(1), "unlinkat", 1, "EISDIR", EISDIR, "Unable to delete encrypted companion state: "},
      {delete_request(1), "unlinkat", 3, "EIO", EIO, "Unable to delete encrypted companion state: "},
  };
  ASSERT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + " with " + c.call + " #" + std::to_string(c.nth) + " failing with " + c.error_name);
    HelperSession session;
    ASSERT_EQ(session.line(swap_request(0, R"({"marker":"old"})")).rfind(R"({"ok":true,)", 0), 0u);
    ProcessOptions options;
    options.wrapper = strace_on_store(
        session.home, {"-o", "/dev/null", "-e",
                       std::string("inject=") + c.call + ":error=" + c.error_name + ":when=" + std::to_string(c.nth)});
    ProcessResult result = session.run(c.request, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, R"({"ok":false,"error":")" + std::string(c.text) + system_error_text(c.error) + "\"}\n");
    EXPECT_EQ(session.line(kReadRequest), read_line(kStored));
    EXPECT_EQ(session.line(delete_request(1)), R"({"ok":true,"result":{"deleted":true,"revision":2}})"
                                               "\n");
  }
}

}  // namespace
}  // namespace kavri::testing
