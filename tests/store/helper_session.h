// One store under a throwaway home, driven through the built helper against
// the session's real credential store.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "helper_process.h"
#include "keys/credential_store.h"
#include "keys/master_key.h"
#include "services/platform_services.h"
#include "store_files.h"

namespace kavri::testing {

// The long process-level proofs run in the optimised build and on the bare
// helper only: under the sanitizers or valgrind they would take most of the
// suite's time and exercise no code that the shorter process tests leave out.
inline bool long_proofs_skipped() {
  const char* wrapper = std::getenv("KAVRI_HELPER_WRAPPER");
  return kSanitizedBuild || (wrapper != nullptr && *wrapper != '\0');
}

inline constexpr const char* kReadRequest = R"({"action":"read_state"})";

inline std::string swap_request(std::uint64_t expected, const std::string& state) {
  return R"({"action":"compare_and_swap","expected_revision":)" + std::to_string(expected) + R"(,"state":)" + state +
         "}";
}

inline std::string delete_request(std::uint64_t expected) {
  return R"({"action":"delete_state","expected_revision":)" + std::to_string(expected) + "}";
}

// The response line of a successful read of `document`.
inline std::string read_line(const std::string& document) {
  return R"({"ok":true,"result":{"state":)" + document + "}}\n";
}

#if defined(_WIN32)
// The home of a helper's store. The Windows helper keeps its store in the
// one local application-data folder of the user (of the Wine prefix, under
// which the tests run too), whatever the home: its Kavri directory is the
// store of every case, emptied before and after each. (The process tests
// share it, as they share the key item, one at a time.)
class HelperHome : public TempHome {
 public:
  HelperHome() {
    place_store(store_directory());
    std::filesystem::remove_all(directory());
  }
  ~HelperHome() {
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
  }

  // <local application data>/Kavri, as the helper finds it.
  static std::string store_directory() {
    wchar_t* folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder))) std::abort();
    std::string directory = (std::filesystem::path(folder) / "Kavri").generic_string();
    CoTaskMemFree(folder);
    return directory;
  }
};
#else
using HelperHome = TempHome;
#endif

// Points the helper at the store under `home`: HOME set, and XDG_DATA_HOME
// (which the keyring session sets) removed.
inline void use_home(ProcessOptions& options, const TempHome& home) {
  options.environment["HOME"] = home.home();
  options.environment["XDG_DATA_HOME"] = std::nullopt;
}

struct HelperSession {
  HelperHome home;

  ProcessResult run(const std::string& request, ProcessOptions options = {}) {
    use_home(options, home);
    return run_helper(request, options);
  }
  std::string line(const std::string& request) { return run(request).out; }
};

// A wrapper that runs the helper under strace, confined to the calls that
// name one of the store's paths (so that counts ignore the loader and the
// credential-store client), with the given options after.
inline std::vector<std::string> strace_on_store(const TempHome& home, const std::vector<std::string>& options) {
  std::vector<std::string> wrapper = {"strace", "-f", "-qq"};
  std::vector<std::string> paths = {home.state(), home.next(), home.backup(), home.lock()};
  for (std::filesystem::path directory = home.directory(); directory != home.home();
       directory = directory.parent_path()) {
    paths.push_back(directory.string());
  }
  for (const std::string& path : paths) wrapper.insert(wrapper.end(), {"-P", path});
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  return wrapper;
}

// Removes the key item that every home of this session shares, through a
// deletion in an empty home.
inline std::string remove_key_item() {
#if defined(_WIN32)
  // The one store of the Windows helper is the running case's: it is put
  // aside meanwhile.
  const std::string store = HelperHome::store_directory(), aside = store + ".aside";
  std::error_code ignored;
  std::filesystem::remove_all(aside, ignored);
  const bool kept = std::filesystem::exists(store);
  if (kept) std::filesystem::rename(store, aside);
  std::string line = run_helper(delete_request(0)).out;
  std::filesystem::remove_all(store, ignored);
  if (kept) std::filesystem::rename(aside, store);
  return line;
#else
  HelperSession empty;
  return empty.line(delete_request(0));
#endif
}

// The text of the key item in the session's credential store; nullopt when
// there is none.
inline std::optional<std::string> key_item_text() {
  auto text = platform_credential_store().get_text(credential_service_name(), kMasterKeyAccount);
  if (auto* found = std::get_if<std::string>(&text)) return *found;
  return std::nullopt;
}

// Stores the key item's text, or removes the item for nullopt.
inline void set_key_item_text(const std::optional<std::string>& text) {
  CredentialStore& store = platform_credential_store();
  if (text) {
    (void)store.set_text(credential_service_name(), kMasterKeyAccount, *text);
  } else {
    (void)store.delete_entry(credential_service_name(), kMasterKeyAccount);
  }
}

// A session's files under its home and the key item, put back at will.
class StoreSnapshot {
 public:
  explicit StoreSnapshot(const TempHome& home)
      : data_root_(home.data_root()), saved_(home.home() + "/saved-data"), key_(key_item_text()) {
    std::filesystem::remove_all(saved_);
    if (std::filesystem::exists(data_root_)) std::filesystem::copy(data_root_, saved_, kCopy);
  }
  void restore() const {
    std::filesystem::remove_all(data_root_);
    if (std::filesystem::exists(saved_)) std::filesystem::copy(saved_, data_root_, kCopy);
    set_key_item_text(key_);
  }

 private:
  static constexpr auto kCopy = std::filesystem::copy_options::recursive;
  std::string data_root_, saved_;
  std::optional<std::string> key_;
};

}  // namespace kavri::testing
