#pragma once

// One line of the local action log: the record a caller hands in and its
// exact text.
//
//   at_unix_ms=<t> action=<a> asset_id=<id> job_id=<j|-> verb=<v|-> outcome=<o> reason=<r|->\n
//
// Every value keeps only its first 512 characters and is escaped so that
// the line stays printable ASCII and on one line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/unix_millis.h"

namespace quenlow {

struct ActionLogEntry {
  std::string action;    // area and action joined by a dot, e.g. "job.started"
  std::string asset_id;  // "pending" before enrollment produced one
  std::string outcome;
  UnixMillis at_unix_ms = 0;
  std::optional<std::string> job_id = std::nullopt;  // "-" when absent
  std::optional<std::string> verb = std::nullopt;    // "-" when absent
  std::optional<std::string> reason = std::nullopt;  // "-" when absent
};

// Characters (Unicode scalar values) kept of each value.
inline constexpr std::size_t kActionLogValueChars = 512;

// Appends the escaped form of the first 512 characters of `value`: tab, line
// feed and carriage return as \t \n \r; the double quote, apostrophe and
// backslash behind a backslash; other printable ASCII as itself; every other
// character as \u{hex}. A byte that is not part of well-formed UTF-8 counts
// as one character U+FFFD.
void AppendActionLogValue(std::string_view value, std::string& out);

// The whole line, line feed included.
std::string FormatActionLogLine(const ActionLogEntry& entry);

}  // namespace quenlow
