/*
 * Formats an enrollment entry as one line of text and appends it to a file guarded by a separate
 * lock file. FormatLogLine passes each text field through AppendEscaped, so a line feed inside a
 * value cannot start a second entry. Append holds the lock from before the log is opened until the
 * log is synced and closed.
 */
#include "transport/enrollment_log.h"

#include <cstdint>
#include <span>

namespace quenlow {
namespace {

constexpr std::size_t kMaxLoggedCharacters = 512;

// Decodes the code point at `pos` of well-formed UTF-8 and advances `pos`.
std::uint32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(pos);
  int length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (pos + length > text.size()) length = 1;
  // The mask drops the length bits of the lead byte. For C3 A9 the length is 2 and the mask 0x1F,
  // giving 3; then (3 << 6) | 0x29 is 0xE9.
  std::uint32_t cp = length == 1 ? lead : (lead & (0xFF >> (length + 1)));
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return cp;
}

void AppendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < value.size() && count < kMaxLoggedCharacters; ++count) {
    std::uint32_t cp = NextCodePoint(value, pos);
    switch (cp) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
      case '\'':
      case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(cp));
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      int digit = (cp >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    out.push_back('}');
  }
}

}  // namespace

std::string FormatLogLine(const EnrollmentLogEntry& entry) {
  std::string line = "at_unix_ms=" + std::to_string(entry.at_unix_ms);
  line += " action=";
  AppendEscaped(line, entry.action);
  line += " asset_id=";
  AppendEscaped(line, entry.asset_id);
  line += " job_id=- verb=- outcome=";
  AppendEscaped(line, entry.outcome);
  line += " reason=";
  AppendEscaped(line, entry.reason ? std::string_view(*entry.reason) : "-");
  line += "\n";
  return line;
}

Status ProtectedFileEnrollmentLog::Append(const std::string& log_path,
                                          const EnrollmentLogEntry& entry) {
  // Declared before `log`, so on an early return the log is destroyed first and the lock last.
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> lock,
                   files_.open_protected_file(log_path + ".lock", ProtectedOpenMode::kLock));
  RETURN_IF_ERROR(lock->Lock(LockWait::kWait));
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> log,
                   files_.open_protected_file(log_path, ProtectedOpenMode::kAppend));
  std::string line = FormatLogLine(entry);
  RETURN_IF_ERROR(
      log->Write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
  RETURN_IF_ERROR(log->Sync());
  RETURN_IF_ERROR(log->Close());
  return lock->Close();
}

}  // namespace quenlow
