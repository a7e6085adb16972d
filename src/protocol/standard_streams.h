// The helper's standard streams: the request text in, the response line out.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"
#include "base/secret_bytes.h"
#include "platform/env.h"
#include "protocol/json.h"

namespace kavri {

// All of standard input, which has to be UTF-8. Interrupted reads are resumed.
// The text may carry a state, so it is wiped when released.
Outcome<SecretBytes> read_request_text(Env& env);

// Writes the whole line to standard output and gives the exit status: 0 once
// it is written or when standard output is not open; otherwise a diagnostic
// goes to standard error and the status is 1.
int write_response_line(Env& env, std::string_view line);

// Writes the response line for `outcome` as it is made, in pieces, so that a
// large state is never held twice; the exit status is write_response_line's.
// A value that cannot be written gives the fallback line, or, once pieces of
// it have gone out, a diagnostic and status 1.
int write_response(Env& env, const Outcome<json::Document>& outcome);

}  // namespace kavri
