/*
 * Builds the status record for a failed probe and turns a record into JSON. The conversion checks
 * both text members before it builds the object, so a caller gets either the whole object or an
 * error.
 */
#include "security/defender_status.h"

#include "base/utf8.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

template <typename T>
Json OrNull(const std::optional<T>& value) {
  return value.has_value() ? Json(*value) : Json(nullptr);
}

Status CheckText(const std::optional<std::string>& text, std::string_view name) {
  if (text.has_value() && !IsValidUtf8(*text)) {
    return Err(std::string(name) + " is not valid UTF-8");
  }
  return Ok();
}

}  // namespace

DefenderStatus UnavailableDefenderStatus(UnixMillis probe_started_at) {
  // The member defaults supply the rest: schema 1, not available, and the optional members empty.
  DefenderStatus status;
  status.observed_at_ms = probe_started_at;
  return status;
}

Result<Json> DefenderStatusJson(const DefenderStatus& status) {
  // The JSON library accepts any bytes in a string and by default throws only when the value is
  // dumped, so bad text is turned into an error here.
  RETURN_IF_ERROR(CheckText(status.mode, "mode"));
  RETURN_IF_ERROR(CheckText(status.signature_version, "signature_version"));
  Json object = Json::object();
  // Always 1, whatever the field holds: there is no other format.
  object["schema"] = 1;
  object["observed_at_ms"] = status.observed_at_ms;
  object["available"] = status.available;
  object["mode"] = OrNull(status.mode);
  object["antivirus_enabled"] = OrNull(status.antivirus_enabled);
  object["realtime_enabled"] = OrNull(status.realtime_enabled);
  object["tamper_protected"] = OrNull(status.tamper_protected);
  object["signature_version"] = OrNull(status.signature_version);
  object["signature_updated_ms"] = OrNull(status.signature_updated_ms);
  return object;
}

}  // namespace quenlow
