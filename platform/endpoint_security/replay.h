#pragma once

// Recorded endpoint-security messages, replayed through the simulated service: a file of JSON
// lines, one message per line, posted in file order to `SimulatedService::post` so that they reach
// the clients by the same path as any other message.
//
// A line is an object whose keys are the platform's field names:
//   {"event_type": 9, "action_type": 1, "time": {"tv_sec": 1700000000, "tv_nsec": 5},
//    "process": {...es_process_t...}, "event": {...the event member of the type...}}
// Texts (es_string_token_t, and the text arrays of a mount's statfs) are JSON strings, null or absent
// for a null token, or {"bytes": "<base64>"} for bytes that are not valid UTF-8 or hold NUL bytes.
// Byte arrays (cdhash, sha256) are base64 of their exact length. Audit tokens use their keyed form.
// Numbers and flags that are absent or null keep their zero value; "action_type" defaults to the
// kind of the event type. The service sets the sequence numbers; recorded ones are ignored.
// Empty lines are skipped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoint_security/es_types.h"

namespace tarvelon::platform::endpoint_security {

class SimulatedService;

// One message from one line; throws foundation::DecodingError naming the failing field.
es_message_t decodeReplayLine(std::string_view line);

struct ReplayResult {
    std::size_t played = 0;
    // "line 3: <what is wrong>", one per malformed line, in file order.
    std::vector<std::string> errors;
};

// Lines longer than this are malformed (read no further than that).
inline constexpr std::size_t kMaxReplayLineLength = 1 << 20;

// Posts every well-formed line of `contents` to the service; a malformed line is logged (category
// "es-replay"), listed in the result and skipped.
ReplayResult replayLines(std::string_view contents, SimulatedService& service);

// The same for a file; throws std::runtime_error naming the path when it is not a readable regular
// file. The file is read in pieces, never whole.
ReplayResult replayFile(const std::string& path, SimulatedService& service);

}  // namespace tarvelon::platform::endpoint_security
