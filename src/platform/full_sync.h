// Flushing a file to permanent storage where a full flush may be refused.
//
// On Apple, fsync(2) hands the data to the drive, which may keep it in its
// cache; fcntl(F_FULLFSYNC) also empties that cache. Not every file system
// offers the full flush (SMB shares answer ENOTSUP, others EINVAL or ENOTTY):
// there the plain flush is the best there is. Compiled on every platform so
// that the choice is tested everywhere.
#pragma once

namespace kavri {

// One flush of a descriptor: 0, or the errno it failed with.
using FlushCall = int (*)(int fd);

// Whether a full flush that failed with `error` was refused by the file
// system, rather than attempted and failed.
bool full_flush_refused(int error);

// Runs `full_flush` on `fd`; when the file system refuses it, runs
// `plain_flush` instead. Any other failure of the full flush is the result:
// 0, or the errno.
int flush_fully(int fd, FlushCall full_flush, FlushCall plain_flush);

}  // namespace kavri
