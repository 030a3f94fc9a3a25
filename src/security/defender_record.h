#pragma once

// Reading the antivirus script's reply. The reply is untrusted text from an
// outside program: it is parsed strictly into the record, then every member
// is checked for plausibility against the agent's own clock.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/unix_millis.h"
#include "security/defender_status.h"

namespace quenlow {

// Limits of the reply's members.
inline constexpr std::size_t kMaxDefenderTextBytes = 64;
// How far the reading may lie ahead of the agent's clock (5 minutes).
inline constexpr UnixMillis kDefenderClockSkewMillis = 300000;
// Signature updates before 2000-01-01T00:00:00Z are not believable.
inline constexpr UnixMillis kEarliestSignatureUpdateMillis = 946684800000;

// Exactly one JSON object (white space around it allowed) whose members all
// belong to the record, none repeated, with `schema`, `observed_at_ms` and
// `available` present and of the right types; a missing optional member
// counts as null. The values are not judged here.
Result<DefenderStatus> ParseDefenderRecord(std::string_view text);

// The plausibility rules, judged against `now` (the agent's wall clock, read
// after the reply arrived): schema 1; observed between 1 and now + 5
// minutes; mode at most 64 bytes without control characters; signature
// version at most 64 bytes of digits and dots; signatures updated between
// 2000 and the observation + 5 minutes; nothing optional set unless the
// reading is available.
Status CheckDefenderRecord(const DefenderStatus& status, UnixMillis now);

}  // namespace quenlow
