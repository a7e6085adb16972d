#include "store/state_files.h"

#include <string>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/stream_io.h"
#include "platform/system_error.h"
#include "store/sealed_state.h"

namespace kavri {
namespace {

// Reads the whole file into `content`, in place of what it held.
Status read_whole_file(Env& env, const StoreDirectory& directory, const char* name, SecretBytes& content) {
  content.wipe();
  SysResult<FileHandle> file = owned(env, env.open_for_reading(directory.handle(), name));
  SysStatus read{file.error};
  if (file.ok()) read = read_to_end(env, file.value.get(), content.bytes(), kSealingRoom);
  if (read.ok()) return {};
  if (read.is(ErrorKind::NotFound)) return fail("No companion state file.", FailureCode::NotFound);
  return fail(kStateReadFailed + system_error_text(read.error));
}

}  // namespace

Status read_state_file(Env& env, const StoreDirectory& directory, SecretBytes& content) {
  Status read = read_whole_file(env, directory, kStateFile, content);
  if (read.is(FailureCode::NotFound)) read = read_whole_file(env, directory, kBackupFile, content);
  return read;
}

// The order makes every stop safe: until the state file goes the store still
// reads its document (the backup, gone first, can no longer surface an older
// revision), and the state file's removal is the one step that turns the
// store into the default document. The caller removes the key after all
// three files, so no stop leaves a sealed file behind without the key to open
// it.
Status remove_state_files(Env& env, const StoreDirectory& directory) {
  constexpr const char* kDeleteFailed = "Unable to delete encrypted companion state: ";
  for (const char* name : {kBackupFile, kStagedFile, kStateFile}) {
    SysStatus removed = env.remove_file(directory.handle(), name);
    if (!removed.ok() && !removed.is(ErrorKind::NotFound))
      return fail(kDeleteFailed + system_error_text(removed.error));
  }
  // The removals are made durable before the key goes: a power loss would
  // otherwise bring the files back without the key that opens them.
  if (SysStatus synced = env.sync_directory(directory.handle()); !synced.ok()) {
    return fail(kDeleteFailed + system_error_text(synced.error));
  }
  return {};
}

}  // namespace kavri
