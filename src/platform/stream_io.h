// Whole-stream reads and writes on top of Env's single read and write calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace kavri {

// Both calls treat a non-blocking stream as a blocking one: a read or write it
// refuses (WouldBlock) is made again once the stream is ready.

// Writes every byte: a short write is continued and an interrupted one repeated.
SysStatus write_all(Env& env, NativeFile file, std::string_view bytes);

// Appends everything up to end of file to `out`; an interrupted read is repeated.
// A regular file is read into one allocation of its size and `spare` bytes
// more (at least one, for the read that finds the end). A buffer that has to
// grow is wiped before it is given back. Memory that cannot be had fails with
// an error of kind NoMemory. On failure `out` holds what was read before it.
SysStatus read_to_end(Env& env, NativeFile file, std::string& out, std::size_t spare = 1);

}  // namespace kavri
