#include "approval/applescript_dialog.h"

#include <string_view>
#include <utility>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"

namespace kavri {
namespace {

constexpr std::string_view kApprovedMarker = "button returned:Approve";

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

// Whether the tool's answer is a click on "Approve": a clean exit and the
// marker in its output. The output would be judged as UTF-8 with every invalid
// sequence replaced by U+FFFD; that decoding keeps each ASCII byte and turns
// other bytes into non-ASCII characters only, so an all-ASCII marker occurs in
// the decoded text exactly when it occurs in the raw bytes.
bool approved(int wait_status, std::string_view output) {
  return wait_status == 0 && output.find(kApprovedMarker) != std::string_view::npos;
}

// Hands the script to the started tool and collects its answer.
Outcome<bool> converse(Env& env, ChildProcess& tool, std::string_view script) {
  if (!tool.input().valid()) return fail("Unable to write the macOS approval request.");
  SysStatus wrote = write_all(env, tool.input().native(), script);
  if (!wrote.ok()) return fail("Unable to write the macOS approval request: " + system_error_text(wrote.error));
  tool.input().reset();  // the end of the program for the tool

  std::string output;
  SysStatus read = read_to_end(env, tool.output().native(), output);
  if (!read.ok()) return fail("Unable to read the macOS approval dialog's answer: " + system_error_text(read.error));
  SysResult<int> status = tool.wait();
  if (!status.ok()) return fail("Unable to wait for the macOS approval dialog: " + system_error_text(status.error));
  return approved(status.value, output);
}

}  // namespace

std::string escape_applescript_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string approval_script(std::string_view title, std::string_view message) {
  static constexpr std::string_view kHead = "display dialog \"";
  static constexpr std::string_view kBetween = "\" with title \"";
  static constexpr std::string_view kTail =
      "\" buttons {\"Deny\", \"Approve\"} default button \"Deny\" cancel button \"Deny\" with icon caution";
  std::string script;
  script.reserve(kHead.size() + kBetween.size() + kTail.size() + title.size() + message.size());
  script += kHead;
  append_escaped(script, message);
  script += kBetween;
  append_escaped(script, title);
  script += kTail;
  return script;
}

Outcome<bool> AppleScriptDialog::ask(Env& env, const std::string& title, const std::string& message) {
  // A NUL would end the question inside the script, and the person would
  // consent to a message cut short.
  if (Status whole = refuse_nul_characters(title, message); !whole.ok()) return std::move(whole).failure();
  std::string script = approval_script(title, message);
  SysResult<ChildProcess> tool = ChildProcess::start(tool_path_, {"-"}, ChildStreams{});
  if (!tool.ok()) return fail("Unable to open the macOS approval dialog: " + system_error_text(tool.error));
  return converse(env, tool.value, script);
}

}  // namespace kavri
