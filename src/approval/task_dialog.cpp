#include "approval/task_dialog.h"

#include <windows.h>
#include <commctrl.h>

#include <optional>

#include "platform/system_error.h"
#include "platform/window_station.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace kavri {
namespace {

// Deny is the cancel button, so every way of dismissing the dialog gives it.
constexpr int kDenyButton = IDCANCEL;
constexpr int kApproveButton = 100;

// How long the dialog is up before Approve can be chosen: a key or a click
// meant for the window that was there a moment before lands on nothing.
constexpr WPARAM kApproveDelayMs = 1000;

// Approve starts disabled, before the dialog is first shown, and is enabled by
// the first timer notification (every 200 ms or so) once the dialog has been
// up for the delay.
HRESULT CALLBACK on_notification(HWND dialog, UINT notification, WPARAM wparam, LPARAM, LONG_PTR) {
  if (notification == TDN_CREATED) {
    SendMessageW(dialog, TDM_ENABLE_BUTTON, kApproveButton, FALSE);
  } else if (notification == TDN_TIMER && wparam >= kApproveDelayMs) {
    SendMessageW(dialog, TDM_ENABLE_BUTTON, kApproveButton, TRUE);
  }
  return S_OK;
}

}  // namespace

Outcome<bool> TaskDialog::ask(Env&, const std::string& title, const std::string& message) {
  if (Status whole = refuse_nul_characters(title, message); !whole.ok()) return std::move(whole).failure();
  std::optional<std::wstring> wide_title = to_utf16(title);
  std::optional<std::wstring> wide_message = to_utf16(message);
  if (!wide_title || !wide_message) {
    return fail("Unable to open the approval dialog: the title or message is not UTF-8 text.");
  }
  SysResult<bool> visible = window_station_visible();
  if (!visible.ok()) return fail("Unable to open the approval dialog: " + system_error_text(visible.error));
  if (!visible.value) {
    return fail(
        "Unable to open the approval dialog: no interactive desktop (this process runs in a window station "
        "that is not visible).");
  }

  // Approve has no access key: with the focus on a button, a letter alone
  // presses the button whose access key it is.
  const TASKDIALOG_BUTTON buttons[] = {{kDenyButton, L"&Deny"}, {kApproveButton, L"Approve"}};
  TASKDIALOGCONFIG config = {};
  config.cbSize = sizeof(config);
  config.dwFlags = TDF_CALLBACK_TIMER;
  config.pszWindowTitle = wide_title->c_str();
  config.pszMainIcon = TD_WARNING_ICON;
  config.pszContent = wide_message->c_str();
  config.cButtons = static_cast<UINT>(std::size(buttons));
  config.pButtons = buttons;
  config.nDefaultButton = kDenyButton;
  config.pfCallback = on_notification;

  int button = 0;
  HRESULT shown = TaskDialogIndirect(&config, &button, nullptr, nullptr);
  if (FAILED(shown)) return fail("Unable to open the approval dialog: " + system_error_text(hresult_error(shown)));
  // Without an interactive desktop the call can succeed at once with no
  // button of the dialog's (none, or the failure value of a dialog box): the
  // user was never asked, so that is no denial.
  if (button != kDenyButton && button != kApproveButton) {
    return fail(
        "Unable to open the approval dialog: it ended before any button was chosen, as it does without an "
        "interactive desktop.");
  }
  return button == kApproveButton;
}

}  // namespace kavri
