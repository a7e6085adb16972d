// The "approve" action through the built helper, on a machine without the
// AppleScript runner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "approval/approval_dialog.h"
#include "helper_process.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

TEST(ApproveAction, MissingToolIsTheLaunchErrorAndNothingIsStored) {
  if (access(kAppleScriptRunnerPath, F_OK) == 0) GTEST_SKIP() << "this machine has the AppleScript runner";
  std::string pattern = (fs::temp_directory_path() / "kavri-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path home = pattern;

  testing::ProcessOptions options;
  options.environment["HOME"] = home.string();
  options.environment["XDG_DATA_HOME"] = std::nullopt;
  testing::ProcessResult result =
      testing::run_helper("{\"action\":\"approve\",\"title\":\"Allow?\",\"message\":\"Kavri asks\"}", options);

  EXPECT_EQ(result.out,
            "{\"ok\":false,\"error\":\"Unable to open the macOS approval dialog: No such file or directory "
            "(os error 2)\"}\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(fs::is_empty(home)) << "the action created something under HOME";
  fs::remove_all(home);
}

}  // namespace
}  // namespace kavri
