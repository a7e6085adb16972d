// The Env of Windows, one thin wrapper per system call. A NativeFile holds a
// HANDLE; an error is the code of GetLastError; paths go to the system in
// UTF-16. "Owner-only" is a protected access list that grants the user of the
// process, and no one else, full control.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <winternl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

constexpr NTSTATUS nt_status(unsigned long code) { return static_cast<NTSTATUS>(code); }
constexpr NTSTATUS kAccessDenied = nt_status(0xC0000022);
constexpr NTSTATUS kSharingViolation = nt_status(0xC0000043);
constexpr NTSTATUS kLockConflict = nt_status(0xC0000054);
constexpr NTSTATUS kDeletePending = nt_status(0xC0000056);
constexpr NTSTATUS kCannotDelete = nt_status(0xC0000121);
constexpr NTSTATUS kNameInvalid = nt_status(0xC0000033);

SystemError nt_error(NTSTATUS status) { return windows_error(RtlNtStatusToDosError(status)); }

// The states another program's open file causes for as long as it is open,
// or until a deletion it asked for is done: it shares no reading, writing
// or deletion, holds a lock on a range, or its file is about to be deleted.
// Where the helper holds a file for a rename or a removal and has cleared
// its read-only attribute, a denial (or "cannot delete") is another
// program's too: the file, or the one a rename replaces, is open there
// without FILE_SHARE_DELETE, or mapped. A denial of the opening itself is
// the access list's answer, which waiting does not change.
enum class BusyStates { Opening, Changing };

bool busy(NTSTATUS status, BusyStates states) {
  if (status == kSharingViolation || status == kLockConflict || status == kDeletePending) return true;
  return states == BusyStates::Changing && (status == kAccessDenied || status == kCannotDelete);
}

// Calls `attempt` (which answers an NTSTATUS) until it succeeds, fails
// otherwise than `states` say, or the waits are over.
template <class Attempt>
NTSTATUS retry_while_busy(BusyStates states, Attempt attempt) {
  for (int waited = 0;; ++waited) {
    NTSTATUS status = attempt();
    if (NT_SUCCESS(status) || waited == kBusyWaits || !busy(status, states)) return status;
    Sleep(kBusyWaitStepMs * static_cast<DWORD>(waited + 1));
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

// An opening by NtCreateFile: the handle, or the status it failed with.
struct NtOpened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS status = 0;
};

// Opens `name` inside the open directory: NtCreateFile resolves it from the
// directory's handle (RootDirectory), as openat(2) does on POSIX systems, so
// the file is one of that directory's whatever is put at the directory's path
// meanwhile. A reparse point at the name is opened itself, never followed.
// The handle does synchronous I/O, as CreateFileW's do.
NtOpened open_in(NativeFile directory, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, PSECURITY_DESCRIPTOR security = nullptr) {
  std::optional<std::wstring> wide_name = wide(name);
  if (!wide_name || wide_name->size() > 0x7FFF) return {INVALID_HANDLE_VALUE, kNameInvalid};
  UNICODE_STRING text;
  text.Buffer = wide_name->data();
  text.Length = text.MaximumLength = static_cast<USHORT>(wide_name->size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, handle_of(directory), security);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) return {INVALID_HANDLE_VALUE, status};
  return {handle, status};
}

// open_in, tried again while another program's open file stops it.
NtOpened open_in_when_free(NativeFile directory, const std::string& name, ACCESS_MASK access, ULONG options) {
  NtOpened opened;
  retry_while_busy(BusyStates::Opening, [&] {
    opened = open_in(directory, name, access, kShareAll, FILE_OPEN, options);
    return opened.status;
  });
  return opened;
}

SysResult<HANDLE> as_result(const NtOpened& opened) {
  if (!NT_SUCCESS(opened.status)) return {INVALID_HANDLE_VALUE, nt_error(opened.status)};
  return {opened.handle, {}};
}

// Clears the read-only attribute of an open file (FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES), which a backup or sync program may have set: the
// helper's own files are replaced and removed all the same.
NTSTATUS clear_read_only(HANDLE file) {
  IO_STATUS_BLOCK io{};
  FILE_BASIC_INFORMATION basic{};
  NTSTATUS status = NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
  if (!NT_SUCCESS(status) || (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return status;
  FILE_BASIC_INFORMATION cleared{};  // times of 0 stay as they are
  cleared.FileAttributes = basic.FileAttributes & ~static_cast<ULONG>(FILE_ATTRIBUTE_READONLY);
  if (cleared.FileAttributes == 0) cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return NtSetInformationFile(file, &io, &cleared, sizeof cleared, FileBasicInformation);
}

constexpr ACCESS_MASK kAttributes = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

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

  // Windows has no mode bits for the rule: the local application-data folder
  // lies in the user's profile, which the system lets only the user, SYSTEM
  // and the administrators change.
  SysResult<std::string> ancestor_open_to_others(const std::string&) override { return {std::string(), {}}; }

  // The directory is held without FILE_SHARE_DELETE: while the helper works
  // in it, it can be neither renamed nor removed, so nothing else can take
  // its place. A link in the directory's place is opened itself and refused,
  // never followed. A directory of another user's grants no WRITE_DAC:
  // opening it fails with ERROR_ACCESS_DENIED. GENERIC_WRITE is for the
  // directory flush (FlushFileBuffers needs it).
  SysResult<NativeFile> open_private_directory(const std::string& path) override {
    SysResult<HANDLE> opened =
        create_file(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened.ok()) return {NativeFile{}, opened.error};
    OwnedHandle directory(opened.value);
    SysResult<Nature> nature = nature_of(directory.get());
    if (!nature.ok()) return {NativeFile{}, nature.error};
    SystemError refused = windows_error(ERROR_DIRECTORY);
    switch (nature.value) {
      case Nature::Directory:
        if (SysStatus restricted = make_directory_owner_only(directory.get()); !restricted.ok()) {
          return {NativeFile{}, restricted.error};
        }
        return {native(directory.release()), {}};
      case Nature::Link:
        refused = windows_error(kErrorStoppedOnSymlink);
        break;
      case Nature::RegularFile:
      case Nature::Device:
        break;
    }
    return {NativeFile{}, refused};
  }

  // A rename or a removal made through a file's handle is known to last only
  // once the directory's entries are flushed. A file system that gives no way
  // to flush a directory (FAT, some network file systems) answers
  // ERROR_INVALID_FUNCTION, or ERROR_ACCESS_DENIED for the flush: the step
  // counts as done, since nothing more can be done there.
  SysStatus sync_directory(NativeFile directory) override {
    if (FlushFileBuffers(handle_of(directory))) return {};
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

  SysResult<NativeFile> open_lock_file(NativeFile directory, const std::string& name) override {
    // WRITE_DAC: restrict_file sets the list through this handle.
    return keep_if_regular(as_result(
        open_in(directory, name, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, kShareAll, FILE_OPEN_IF, 0)));
  }

  SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) override {
    // FILE_CREATE fails on anything at the name, a link included. The file is
    // owner-only from the start; it can be moved while open (FILE_SHARE_DELETE).
    OwnerOnlyAttributes attributes(false);
    if (!attributes.ok()) return {NativeFile{}, attributes.error()};
    SysResult<HANDLE> created = as_result(open_in(directory, name, GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                                                  FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                                  FILE_NON_DIRECTORY_FILE, attributes.descriptor()));
    if (!created.ok()) return {NativeFile{}, created.error};
    return {native(created.value), {}};
  }

  // A file that another program has open without sharing reading is waited
  // for a moment (retry_while_busy).
  SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) override {
    return keep_if_regular(as_result(open_in_when_free(directory, name, GENERIC_READ, 0)));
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

  // Not ReplaceFileW, which is no single step: the file is renamed through
  // its handle, its new name resolved in the same directory (RootDirectory).
  // A read-only file in the way is cleared first; either file open elsewhere
  // without FILE_SHARE_DELETE is waited for a moment (retry_while_busy).
  SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) override {
    std::optional<std::wstring> target = wide(to);
    if (!target) return {invalid_name()};
    NtOpened source = open_in_when_free(directory, from, DELETE, 0);
    if (!NT_SUCCESS(source.status)) return {nt_error(source.status)};
    OwnedHandle moved(source.handle);
    NtOpened replaced = open_in(directory, to, kAttributes, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (NT_SUCCESS(replaced.status)) {
      OwnedHandle in_the_way(replaced.handle);
      (void)clear_read_only(in_the_way.get());  // the rename reports what still stands in its way
    }
    const std::size_t name_bytes = target->size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(wchar_t), 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = handle_of(directory);
    rename->FileNameLength = static_cast<ULONG>(name_bytes);
    std::memcpy(rename->FileName, target->data(), name_bytes);
    NTSTATUS status = retry_while_busy(BusyStates::Changing, [&] {
      IO_STATUS_BLOCK io{};
      return NtSetInformationFile(moved.get(), &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    });
    return {NT_SUCCESS(status) ? SystemError{} : nt_error(status)};
  }

  // Through a handle of the file (a link itself, never its target), read-only
  // or not, marked for deletion as it closes. A directory at the name is
  // refused (FILE_NON_DIRECTORY_FILE), as DeleteFileW refuses one.
  SysStatus remove_file(NativeFile directory, const std::string& name) override {
    NtOpened opened = open_in_when_free(directory, name, DELETE | kAttributes, FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(opened.status)) return {nt_error(opened.status)};
    OwnedHandle file(opened.handle);
    (void)clear_read_only(file.get());  // the deletion reports what still stands in its way
    FILE_DISPOSITION_INFORMATION disposition{};
    disposition.DoDeleteFile = TRUE;  // mingw-w64 names DeleteFile so, away from the macro
    NTSTATUS status = retry_while_busy(BusyStates::Changing, [&] {
      IO_STATUS_BLOCK io{};
      return NtSetInformationFile(file.get(), &io, &disposition, sizeof disposition, FileDispositionInformation);
    });
    return {NT_SUCCESS(status) ? SystemError{} : nt_error(status)};
  }

  SysStatus query_status(NativeFile directory, const std::string& name) override {
    NtOpened opened = open_in(directory, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
    if (!NT_SUCCESS(opened.status)) return {nt_error(opened.status)};
    CloseHandle(opened.handle);
    return {};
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
