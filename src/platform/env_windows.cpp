// The Env of Windows, one thin wrapper per system call. A NativeFile holds a
// HANDLE; an error is the code of GetLastError; paths go to the system in
// UTF-16. "Owner-only" is a protected access list that grants the user of the
// process, and no one else, full control.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <winternl.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bcrypt_library.h"
#include "platform/env.h"
#include "platform/owned_handle.h"
#include "platform/windows_error.h"
#include "platform/windows_files.h"
#include "platform/windows_text.h"

namespace kavri {
namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file.value); }
NativeFile native(HANDLE handle) { return NativeFile{reinterpret_cast<std::intptr_t>(handle)}; }

SysStatus last_status() { return {last_windows_error()}; }
SysStatus status_of(BOOL succeeded) { return succeeded ? SysStatus{} : last_status(); }

// One read or write call moves at most this many bytes.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

// This process's identity, read once.
const TokenIdentity& token_identity() {
  static const TokenIdentity identity = [] {
    OwnedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return TokenIdentity(last_windows_error());
    return TokenIdentity(token.get());
  }();
  return identity;
}

// An access list with one entry: full control for the process's user,
// inherited by what is created inside when `inherited`.
class OwnerOnlyAcl {
 public:
  explicit OwnerOnlyAcl(bool inherited) {
    const TokenIdentity& token = token_identity();
    error_ = token.error();
    if (!ok()) return;
    PSID sid = token.identity().user;
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    buffer_.assign(size, 0);
    DWORD flags = inherited ? kOwnerOnlyInheritance : 0;
    if (!InitializeAcl(acl(), size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl(), ACL_REVISION, flags, kOwnerOnlyAccess, sid)) {
      error_ = last_windows_error();
    }
  }
  bool ok() const { return error_.kind == ErrorKind::None; }
  const SystemError& error() const { return error_; }
  PACL acl() { return reinterpret_cast<PACL>(buffer_.data()); }

  // Puts the list on an open file, protected from what its parent would
  // pass down. (A file has nothing inside to pass it on to.)
  SysStatus apply(HANDLE handle) {
    if (!ok()) return {error_};
    DWORD error =
        SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, acl(), nullptr);
    return {windows_error(error)};
  }

 private:
  std::vector<std::uint8_t> buffer_;
  SystemError error_;
};

// A security descriptor with an owner-only, protected list, and the
// attributes that create an object with it.
class OwnerOnlyAttributes {
 public:
  explicit OwnerOnlyAttributes(bool inherited) : acl_(inherited) {
    error_ = acl_.error();
    if (acl_.ok() && !(InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
                       SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_.acl(), FALSE) &&
                       SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))) {
      error_ = last_windows_error();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  bool ok() const { return error_.kind == ErrorKind::None; }
  const SystemError& error() const { return error_; }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }
  SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }

 private:
  OwnerOnlyAcl acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  SystemError error_;
};

// Makes an open directory of this process's owner-only. The list is read
// first and written only when it differs, and then through
// SetKernelObjectSecurity, which sets this directory's list alone:
// SetSecurityInfo would walk every file inside to pass the inheritance on,
// on every action, while another helper may be renaming those files. (What
// the helper creates inside is owner-only from the start.) A directory owned
// by another account is refused, whatever its list grants: its owner could
// change the list back.
SysStatus make_directory_owner_only(HANDLE directory) {
  const TokenIdentity& token = token_identity();
  if (!token.ok()) return {token.error()};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  DWORD failed = GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &read);
  if (failed != ERROR_SUCCESS) return {windows_error(failed)};
  std::unique_ptr<void, decltype(&LocalFree)> held(read, LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(read, &control, &revision)) return last_status();
  OwnerOnlyVerdict verdict = owner_only_verdict({owner, dacl, (control & SE_DACL_PROTECTED) != 0}, token.identity());
  switch (verdict) {
    case OwnerOnlyVerdict::AlreadyOwnerOnly:
      return {};
    case OwnerOnlyVerdict::ForeignOwner:
      return {windows_error(ERROR_ACCESS_DENIED)};
    case OwnerOnlyVerdict::Rewrite:
      break;
  }
  OwnerOnlyAttributes owner_only(true);
  if (!owner_only.ok()) return {owner_only.error()};
  return status_of(SetKernelObjectSecurity(directory, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           owner_only.descriptor()));
}

// How long a call that another program's open file stopped is tried again:
// the waits grow by 25 ms each time (as the Windows layer of SQLite waits),
// about two seconds in all, after which the last error stands.
constexpr int kBusyWaits = 12;
constexpr DWORD kBusyWaitStepMs = 25;

// The errors another program's open file causes for as long as it is open:
// it shares no reading, writing or deletion (ERROR_SHARING_VIOLATION) or
// holds a lock on a range (ERROR_LOCK_VIOLATION); and for a replacement or a
// removal, a file open without FILE_SHARE_DELETE, or whose deletion is
// pending, is denied (ERROR_ACCESS_DENIED).
enum class BusyErrors { Sharing, SharingAndDenial };

bool busy(DWORD error, BusyErrors errors) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
  return errors == BusyErrors::SharingAndDenial && error == ERROR_ACCESS_DENIED;
}

// Calls `attempt` (which answers success, else leaves GetLastError set) until
// it succeeds, fails otherwise than `errors` say, or the waits are over.
template <class Attempt>
bool retry_while_busy(BusyErrors errors, Attempt attempt) {
  for (int waited = 0;; ++waited) {
    if (attempt()) return true;
    DWORD error = GetLastError();
    if (waited == kBusyWaits || !busy(error, errors)) return false;
    Sleep(kBusyWaitStepMs * static_cast<DWORD>(waited + 1));
    SetLastError(error);
  }
}

SystemError invalid_name() { return windows_error(ERROR_INVALID_NAME); }

// A path in the system's UTF-16; nullopt for one that is not UTF-8.
std::optional<std::wstring> wide(const std::string& path) { return to_utf16(path); }

// CreateFileW. Directories open too (FILE_FLAG_BACKUP_SEMANTICS), so that the
// callers can tell one apart and refuse it.
SysResult<HANDLE> create_file(const std::string& path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes,
                              DWORD disposition, DWORD flags) {
  std::optional<std::wstring> name = wide(path);
  if (!name) return {INVALID_HANDLE_VALUE, invalid_name()};
  HANDLE handle = CreateFileW(name->c_str(), access, share, attributes, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {INVALID_HANDLE_VALUE, last_windows_error()};
  return {handle, {}};
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using Nature = FileNature;

// What an open handle names. A link is seen only through a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT; any other opening follows it.
SysResult<Nature> nature_of(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return {Nature::Device, {}};
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return {Nature::Device, last_windows_error()};
  }
  return {nature_from_tag(info.FileAttributes, info.ReparseTag), {}};
}

// Keeps an opened handle only when it is a regular file: a link is refused
// with kErrorStoppedOnSymlink, a directory with kErrorDirectoryNotSupported,
// anything that is not a file on a disk with ERROR_INVALID_PARAMETER.
SysResult<NativeFile> keep_if_regular(SysResult<HANDLE> opened) {
  if (!opened.ok()) return {NativeFile{}, opened.error};
  OwnedHandle file(opened.value);
  SysResult<Nature> nature = nature_of(file.get());
  SystemError refused = nature.error;
  if (nature.ok()) {
    switch (nature.value) {
      case Nature::RegularFile:
        return {native(file.release()), {}};
      case Nature::Link:
        refused = windows_error(kErrorStoppedOnSymlink);
        break;
      case Nature::Directory:
        refused = windows_error(kErrorDirectoryNotSupported);
        break;
      case Nature::Device:
        refused = windows_error(ERROR_INVALID_PARAMETER);
        break;
    }
  }
  return {NativeFile{}, refused};
}

class WindowsEnv final : public Env {
 public:
  std::optional<std::string> get_variable(const char* name) override {
    std::optional<std::wstring> wide_name = to_utf16(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(64, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      if (length < value.size()) {
        value.resize(length);
        return to_utf8(value);
      }
      value.resize(length);
    }
  }

  // Windows has no password database; its data directory comes from the
  // known folder of local application data instead (services/windows.cpp).
  std::optional<std::string> password_home() override { return std::nullopt; }

  SysStatus create_private_directory(const std::string& path) override {
    std::optional<std::wstring> name = wide(path);
    if (!name) return {invalid_name()};
    OwnerOnlyAttributes attributes(true);
    if (!attributes.ok()) return {attributes.error()};
    return status_of(CreateDirectoryW(name->c_str(), attributes.get()));
  }

  SysStatus restrict_directory(const std::string& path) override {
    // A link in the directory's place is opened itself and refused, never
    // followed. A directory of another user's grants no WRITE_DAC: opening
    // it fails with ERROR_ACCESS_DENIED.
    SysResult<HANDLE> opened = create_file(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened.ok()) return {opened.error};
    OwnedHandle directory(opened.value);
    SysResult<Nature> nature = nature_of(directory.get());
    if (!nature.ok()) return {nature.error};
    switch (nature.value) {
      case Nature::Directory:
        return make_directory_owner_only(directory.get());
      case Nature::Link:
        return {windows_error(kErrorStoppedOnSymlink)};
      case Nature::RegularFile:
      case Nature::Device:
        break;
    }
    return {windows_error(ERROR_DIRECTORY)};
  }

  // A rename or a removal is known to last only once the directory's entries
  // are flushed: MoveFileExW's MOVEFILE_WRITE_THROUGH is documented for moves
  // made as a copy and a deletion alone. The directory is opened for writing
  // (FlushFileBuffers needs GENERIC_WRITE), never through a link. A file
  // system that cannot flush a directory (FAT, some network file systems)
  // answers ERROR_INVALID_FUNCTION, or ERROR_ACCESS_DENIED for the flush:
  // there, as on a POSIX file system without directory flushes, there is
  // nothing more to do.
  SysStatus sync_directory(const std::string& path) override {
    SysResult<HANDLE> opened =
        create_file(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened.ok()) return {opened.error.code == ERROR_INVALID_FUNCTION ? SystemError{} : opened.error};
    OwnedHandle directory(opened.value);
    if (FlushFileBuffers(directory.get())) return {};
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED) return {};
    return {windows_error(error)};
  }

  bool is_directory(const std::string& path) override {
    std::optional<std::wstring> name = wide(path);
    if (!name) return false;
    DWORD attributes = GetFileAttributesW(name->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  SysResult<NativeFile> open_lock_file(const std::string& path) override {
    // WRITE_DAC: restrict_file sets the list through this handle.
    return keep_if_regular(create_file(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, kShareAll,
                                       nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT));
  }

  SysResult<NativeFile> create_fresh_file(const std::string& path) override {
    // CREATE_NEW fails on anything at the path, a link included. The file is
    // owner-only from the start; it can be moved while open (FILE_SHARE_DELETE).
    OwnerOnlyAttributes attributes(false);
    if (!attributes.ok()) return {NativeFile{}, last_windows_error()};
    SysResult<HANDLE> created =
        create_file(path, GENERIC_WRITE | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    attributes.get(), CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!created.ok()) return {NativeFile{}, created.error};
    return {native(created.value), {}};
  }

  // A file that another program has open without sharing reading is waited
  // for a moment (retry_while_busy).
  SysResult<NativeFile> open_for_reading(const std::string& path) override {
    SysResult<HANDLE> opened{INVALID_HANDLE_VALUE, {}};
    retry_while_busy(BusyErrors::Sharing, [&] {
      opened = create_file(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0);
      if (!opened.ok()) SetLastError(static_cast<DWORD>(opened.error.code));
      return opened.ok();
    });
    return keep_if_regular(opened);
  }

  void close_file(NativeFile file) override { CloseHandle(handle_of(file)); }

  SysStatus restrict_file(NativeFile file) override { return OwnerOnlyAcl(false).apply(handle_of(file)); }

  SysResult<std::uint64_t> file_size(NativeFile file) override {
    if (!file.valid()) return {0, windows_error(ERROR_INVALID_HANDLE)};
    DWORD type = GetFileType(handle_of(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return {0, last_windows_error()};
    if (type != FILE_TYPE_DISK) return {0, {}};
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(file), &size)) return {0, last_windows_error()};
    return {static_cast<std::uint64_t>(size.QuadPart), {}};
  }

  SysResult<std::size_t> read_file(NativeFile file, void* data, std::size_t size) override {
    if (!file.valid()) return {0, windows_error(ERROR_INVALID_HANDLE)};
    DWORD done = 0;
    auto wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
    if (ReadFile(handle_of(file), data, wanted, &done, nullptr)) return {done, {}};
    // A pipe whose writer has closed its end is at its end.
    if (GetLastError() == ERROR_BROKEN_PIPE) return {0, {}};
    return {0, last_windows_error()};
  }

  SysResult<std::size_t> write_file(NativeFile file, const void* data, std::size_t size) override {
    if (!file.valid()) return {0, windows_error(ERROR_INVALID_HANDLE)};
    DWORD done = 0;
    auto wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
    if (!WriteFile(handle_of(file), data, wanted, &done, nullptr)) return {0, last_windows_error()};
    return {done, {}};
  }

  // The helper's handles block: none refuses a read or a write with
  // WouldBlock, so nothing waits here but for a moment before another try.
  SysStatus wait_for_stream(NativeFile, StreamReady) override {
    Sleep(1);
    return {};
  }

  SysStatus sync_file_data(NativeFile file) override { return status_of(FlushFileBuffers(handle_of(file))); }

  SysStatus lock_file(NativeFile file) override {
    OVERLAPPED whole{};
    return status_of(LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
  }

  SysStatus unlock_file(NativeFile file) override {
    OVERLAPPED whole{};
    return status_of(UnlockFileEx(handle_of(file), 0, MAXDWORD, MAXDWORD, &whole));
  }

  SysStatus replace_file(const std::string& from, const std::string& to) override {
    std::optional<std::wstring> source = wide(from);
    std::optional<std::wstring> target = wide(to);
    if (!source || !target) return {invalid_name()};
    // Not ReplaceFileW, which is no single step. Either file open elsewhere
    // without FILE_SHARE_DELETE is waited for a moment (retry_while_busy).
    return status_of(retry_while_busy(BusyErrors::SharingAndDenial, [&] {
      return MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }));
  }

  SysStatus remove_file(const std::string& path) override {
    std::optional<std::wstring> name = wide(path);
    if (!name) return {invalid_name()};
    return status_of(retry_while_busy(BusyErrors::SharingAndDenial, [&] { return DeleteFileW(name->c_str()); }));
  }

  SysStatus query_status(const std::string& path) override {
    std::optional<std::wstring> name = wide(path);
    if (!name) return {invalid_name()};
    return status_of(GetFileAttributesW(name->c_str()) != INVALID_FILE_ATTRIBUTES);
  }

  NativeFile standard_stream(StandardStream which) override {
    DWORD id = which == StandardStream::Input    ? STD_INPUT_HANDLE
               : which == StandardStream::Output ? STD_OUTPUT_HANDLE
                                                 : STD_ERROR_HANDLE;
    HANDLE handle = GetStdHandle(id);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return NativeFile{};
    return native(handle);
  }

  // No handle the helper opens can become a standard stream: a closed one
  // stays closed, and reading or writing it reports BadHandle, which reads
  // as empty input and discards the output.
  void occupy_closed_standard_streams() override {}

  // Only the dialog of X and Wayland sessions probes their sockets: nothing
  // on Windows asks.
  SysStatus probe_local_socket(const std::string&) override { return {windows_error(ERROR_NOT_SUPPORTED)}; }
  SysStatus probe_network_socket(const std::string&, std::uint16_t) override {
    return {windows_error(ERROR_NOT_SUPPORTED)};
  }

  SysStatus secure_random(std::uint8_t* out, std::size_t size) override {
    const BCrypt* calls = bcrypt();
    if (calls == nullptr) return {windows_error(ERROR_MOD_NOT_FOUND)};
    while (size > 0) {
      ULONG chunk = size < ULONG_MAX ? static_cast<ULONG>(size) : ULONG_MAX;
      NTSTATUS status = calls->gen_random(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status < 0) return {windows_error(RtlNtStatusToDosError(status))};
      out += chunk;
      size -= chunk;
    }
    return {};
  }

  // Large pages need a privilege that users do not hold: there is no hint to give.
  void prefer_huge_pages(void*, std::size_t) override {}
};

}  // namespace

Env& default_env() {
  static WindowsEnv env;
  return env;
}

}  // namespace kavri
