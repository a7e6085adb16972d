#include "approval/zenity_dialog.h"

#include <optional>
#include <string_view>

#include "approval/graphical_session.h"
#include "base/utf8.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

// What GTK writes to standard error before it ends zenity, with the status of
// "Deny", because it cannot open the display: GTK 3 and GTK 4 wording.
constexpr std::string_view kDisplayFailures[] = {"cannot open display", "Failed to open display"};

// The line of the tool's standard error, from GTK's words on, that says it
// could not open the display; nullopt when there is none.
std::optional<std::string_view> display_failure(std::string_view report) {
  for (std::string_view marker : kDisplayFailures) {
    std::size_t found = report.find(marker);
    if (found == std::string_view::npos) continue;
    std::string_view line = report.substr(found);
    return line.substr(0, line.find('\n'));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> zenity_arguments(std::string_view title, std::string_view message) {
  return {
      "--question",         "--title=" + std::string(title), "--text=" + std::string(message),
      "--no-markup",  // markup in the texts is shown as typed
      "--ok-label=Approve", "--cancel-label=Deny",
      "--default-cancel",  // Return alone denies
  };
}

Outcome<bool> ZenityDialog::ask(Env& env, const std::string& title, const std::string& message) {
  if (Status session = reach_graphical_session(env); !session.ok()) return std::move(session).failure();
  if (Status whole = refuse_nul_characters(title, message); !whole.ok()) return std::move(whole).failure();
  SysResult<ChildProcess> tool = ChildProcess::start(
      tool_path_, zenity_arguments(title, message),
      ChildStreams{.input = ChildStream::kNull, .output = ChildStream::kNull, .error = ChildStream::kPipe});
  if (!tool.ok()) return fail("Unable to open the approval dialog: " + system_error_text(tool.error));
  // Read to its end, which comes when the tool ends (a D-Bus daemon that GLib
  // starts for it gets streams of its own), so that the tool never waits on a
  // full pipe. A report cut short by a failed read is judged as far as it goes.
  std::string report;
  (void)read_to_end(env, tool.value.error().native(), report);
  tool.value.error().reset();
  SysResult<int> status = tool.value.wait();
  if (!status.ok()) return fail("Unable to wait for the approval dialog: " + system_error_text(status.error));
  // A display that accepted the connection may still refuse the tool (an X
  // server that wants credentials the tool lacks): never a refusal, whatever
  // the status.
  if (std::optional<std::string_view> failure = display_failure(report)) {
    return fail("Unable to open the approval dialog: zenity: " + with_replacement_characters(*failure));
  }
  return status.value == 0;
}

}  // namespace kavri
