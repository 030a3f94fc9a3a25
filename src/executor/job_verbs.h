#pragma once

// The job verbs this agent knows. Only the read-only ones are ever carried
// out; the mutating ones are refused whatever the control plane allowed.

#include <array>
#include <string_view>

namespace quenlow {

inline constexpr std::array<std::string_view, 13> kKnownJobVerbs = {
    "inventory.collect",   "metrics.report",  "patch.scan",      "patch.apply", "service.status",
    "monitoring.snapshot", "security.status", "service.restart", "backup.run",  "av.scan",
    "elevation.grant",     "script.run",      "remote.session",
};

inline constexpr std::array<std::string_view, 7> kMutatingJobVerbs = {
    "patch.apply",     "service.restart", "backup.run",     "av.scan",
    "elevation.grant", "script.run",      "remote.session",
};

bool IsKnownJobVerb(std::string_view verb);
bool IsMutatingJobVerb(std::string_view verb);

}  // namespace quenlow
