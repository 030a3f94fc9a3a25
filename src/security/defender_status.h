#pragma once

// The antivirus status record: what the system's antivirus (Microsoft
// Defender) says about itself, as the fixed script reports it and after the
// agent has checked that it is plausible.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unix_millis.h"

namespace quenlow {

struct DefenderStatus {
  // Format version of the record; always 1.
  std::uint8_t schema = 1;
  // When the reading was taken.
  UnixMillis observed_at_ms = 0;
  // Whether the antivirus could be read at all; when false, every optional
  // member below is absent.
  bool available = false;
  // The running mode as the antivirus names it ("Normal", "Passive mode").
  std::optional<std::string> mode;
  std::optional<bool> antivirus_enabled;
  std::optional<bool> realtime_enabled;
  std::optional<bool> tamper_protected;
  // Digits and dots ("1.403.1234.0").
  std::optional<std::string> signature_version;
  std::optional<UnixMillis> signature_updated_ms;

  bool operator==(const DefenderStatus&) const = default;
};

// The answer whenever the antivirus cannot be read or its reply is not
// believable: nothing known, observed when the probe started.
DefenderStatus UnavailableDefenderStatus(UnixMillis probe_started_at);

// The record as a JSON object with all nine members (absent ones as null),
// held in ascending byte order of their names. Fails only when a text member
// is not valid UTF-8.
Result<nlohmann::json> DefenderStatusJson(const DefenderStatus& status);

}  // namespace quenlow
