#include "main/cycle_signals.h"

#include <charconv>
#include <limits>
#include <string>

namespace quenlow {
namespace {

const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> Unsigned32Member(const nlohmann::json& row, const char* name) {
  const nlohmann::json* value = Member(row, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return ParseUnsigned32(value->get_ref<const std::string&>());
}

bool StringMemberIs(const nlohmann::json& row, const char* name, std::string_view expected) {
  const nlohmann::json* value = Member(row, name);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<std::uint32_t> ParseUnsigned32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SignalMap HostSignals(const MetricsSample& sample) {
  SignalMap signals;
  signals["cpu"] = sample.cpu_usage_percent;
  if (sample.memory_total_bytes != 0) {
    signals["memory_pct"] = static_cast<double>(sample.memory_used_bytes) * 100.0 /
                            static_cast<double>(sample.memory_total_bytes);
  }
  if (sample.disk_total_bytes != 0) {
    const std::uint64_t used = sample.disk_total_bytes > sample.disk_available_bytes
                                   ? sample.disk_total_bytes - sample.disk_available_bytes
                                   : 0;
    signals["disk_used_pct"] =
        static_cast<double>(used) * 100.0 / static_cast<double>(sample.disk_total_bytes);
  }
  if (sample.worst_disk_used_percent) {
    signals["worst_disk_used_pct"] = *sample.worst_disk_used_percent;
  }
  return signals;
}

std::optional<SignalMap> SnapshotSignals(const nlohmann::json& snapshot) {
  SignalMap signals;

  if (const nlohmann::json* processes = Member(snapshot, "processes");
      processes != nullptr && processes->is_array() && !processes->empty()) {
    if (auto count = Unsigned32Member(processes->front(), "process_count")) {
      signals["process_count"] = *count;
    }
  }

  const nlohmann::json* services = Member(snapshot, "services");
  const nlohmann::json* rows = services ? Member(*services, "rows") : nullptr;
  if (rows != nullptr && rows->is_array() && !rows->empty()) {
    std::uint64_t stopped = 0;
    for (const nlohmann::json& row : *rows) {
      if (!StringMemberIs(row, "start_type", "AUTO_START") ||
          !StringMemberIs(row, "status", "STOPPED")) {
        continue;
      }
      auto count = Unsigned32Member(row, "count");
      if (!count) return std::nullopt;
      stopped =
          std::min<std::uint64_t>(stopped + *count, std::numeric_limits<std::uint32_t>::max());
    }
    signals["automatic_services_stopped"] = static_cast<double>(stopped);
  }

  if (const nlohmann::json* events = Member(snapshot, "system_events");
      events != nullptr && StringMemberIs(*events, "status", "available")) {
    const nlohmann::json* truncated = Member(*events, "truncated");
    const nlohmann::json* errors = Member(*events, "error_count");
    if (truncated != nullptr && truncated->is_boolean() && !truncated->get<bool>() &&
        errors != nullptr && errors->is_number_integer()) {
      // Built in code, a count may be held as a signed integer.
      if (errors->is_number_unsigned() || errors->get<std::int64_t>() >= 0) {
        signals["system_errors_last_hour"] = static_cast<double>(errors->get<std::uint64_t>());
      }
    }
  }
  return signals;
}

}  // namespace quenlow
