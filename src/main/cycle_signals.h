#pragma once

// The signal map one cycle feeds to the recognizer: host figures from the
// cycle's MetricsSample, and, in cycles that took one, figures from the
// osquery monitoring snapshot.

#include <nlohmann/json.hpp>
#include <optional>

#include "collector/metrics_sample.h"
#include "recognizer/recognizer.h"

namespace quenlow {

// "cpu", "memory_pct" and "disk_used_pct" (only with a non-zero total) and
// "worst_disk_used_pct" (only when measured).
SignalMap HostSignals(const MetricsSample& sample);

// The snapshot's signals: "process_count", "automatic_services_stopped" and
// "system_errors_last_hour", each only when the snapshot supplies it.
// Nothing (std::nullopt) when a counted services row (AUTO_START and
// STOPPED) has a missing or unreadable count: the whole snapshot is then
// treated as failed.
std::optional<SignalMap> SnapshotSignals(const nlohmann::json& snapshot);

// An unsigned 32-bit decimal: ASCII digits only, no sign, no space.
std::optional<std::uint32_t> ParseUnsigned32(std::string_view text);

}  // namespace quenlow
