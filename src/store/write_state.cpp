#include "store/write_state.h"

#include <string>

#include "platform/file.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"
#include "store/locations.h"

namespace kavri {
namespace {

constexpr const char* kStageFailed = "Unable to stage encrypted companion state: ";
constexpr const char* kPersistFailed = "Unable to persist encrypted companion state: ";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A new, empty, owner-only staged file in place of whatever stood at its
// path. A leftover file goes, and so does anything else put there: a link is
// removed rather than written through, a FIFO rather than waited on.
Outcome<FileHandle> create_staged_file(Env& env, const StoreDirectory& directory) {
  SysStatus removed = env.remove_file(directory.handle(), kStagedFile);
  if (!removed.ok() && !removed.is(ErrorKind::NotFound)) return fail(kStageFailed + system_error_text(removed.error));
  SysResult<FileHandle> file = owned(env, env.create_fresh_file(directory.handle(), kStagedFile));
  if (!file.ok()) return fail(kStageFailed + system_error_text(file.error));
  return std::move(file.value);
}

// Creates the staged file, restricts it to its owner before any byte reaches
// it, writes it whole and flushes it to the device. The file stays open with
// the caller until the update is over.
Outcome<FileHandle> write_staged_file(Env& env, const StoreDirectory& directory, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed) {
  Outcome<FileHandle> file = create_staged_file(env, directory);
  if (!file.ok()) return file;
  if (Status restricted = restrict_file(env, file.value().get()); !restricted.ok()) {
    return std::move(restricted).failure();
  }
  SysStatus written = write_all(env, file.value().get(), as_text(nonce));
  if (written.ok()) written = write_all(env, file.value().get(), as_text(sealed));
  if (written.ok()) written = env.sync_file_data(file.value().get());
  if (!written.ok()) return fail(kPersistFailed + system_error_text(written.error));
  return file;
}

// Renames the staged file over the state file. When that fails, a backup is
// put back under the state file's name.
Status activate_staged_file(Env& env, const StoreDirectory& directory) {
  const NativeFile in = directory.handle();
  SysStatus renamed = env.replace_file(in, kStagedFile, kStateFile);
  if (renamed.ok()) return {};
  if (env.query_status(in, kBackupFile).ok()) (void)env.replace_file(in, kBackupFile, kStateFile);
  return fail("Unable to activate encrypted companion state: " + system_error_text(renamed.error));
}

// Makes the renames durable: without this an update already reported could
// vanish with a power loss.
Status sync_companion_directory(Env& env, const StoreDirectory& directory) {
  if (SysStatus synced = env.sync_directory(directory.handle()); !synced.ok()) {
    return fail(kPersistFailed + system_error_text(synced.error));
  }
  return {};
}

}  // namespace

Status write_state(Env& env, const StoreDirectory& directory, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> sealed) {
  Outcome<FileHandle> staged = write_staged_file(env, directory, nonce, sealed);
  const NativeFile in = directory.handle();
  if (!staged.ok()) return std::move(staged).failure();

  // A backup without a state file is what an update interrupted between its
  // renames leaves: it is then the only copy of the current state and stays
  // until the new state is in place.
  bool state_exists = env.query_status(in, kStateFile).ok();
  if (state_exists) {
    (void)env.remove_file(in, kBackupFile);
    if (SysStatus moved = env.replace_file(in, kStateFile, kBackupFile); !moved.ok()) {
      return fail("Unable to stage the previous companion state: " + system_error_text(moved.error));
    }
  }
  if (Status activated = activate_staged_file(env, directory); !activated.ok()) return activated;
  if (Status synced = sync_companion_directory(env, directory); !synced.ok()) return synced;
  (void)env.remove_file(in, kBackupFile);
  return {};
}

}  // namespace kavri
