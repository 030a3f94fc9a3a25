#include "security/defender_record.h"

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "trust/json_member_reader.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 9> kMembers = {
    "schema",
    "observed_at_ms",
    "available",
    "mode",
    "antivirus_enabled",
    "realtime_enabled",
    "tamper_protected",
    "signature_version",
    "signature_updated_ms",
};

bool IsMember(std::string_view name) {
  for (std::string_view member : kMembers) {
    if (member == name) return true;
  }
  return false;
}

Error Mistyped(std::string_view name, std::string_view expected) {
  return Err(std::string(name) + ": expected " + std::string(expected));
}

// The optional members: missing and null both read as absent.
const Json* Present(const Json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

Result<std::optional<bool>> NullableBool(const Json& object, std::string_view name) {
  const Json* value = Present(object, name);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return Mistyped(name, "a boolean or null");
  return std::optional<bool>(value->get<bool>());
}

Result<std::optional<std::string>> NullableString(const Json& object, std::string_view name) {
  const Json* value = Present(object, name);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return Mistyped(name, "a string or null");
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<UnixMillis>> NullableMillis(const Json& object, std::string_view name) {
  const Json* value = Present(object, name);
  if (value == nullptr) return std::optional<UnixMillis>();
  ASSIGN_OR_RETURN(std::int64_t millis, ReadSigned(*value, name));
  return std::optional<UnixMillis>(millis);
}

const Json* Required(const Json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

UnixMillis SaturatingAdd(UnixMillis a, UnixMillis b) {
  constexpr UnixMillis kMax = std::numeric_limits<UnixMillis>::max();
  constexpr UnixMillis kMin = std::numeric_limits<UnixMillis>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// C0, DEL and C1 controls. The text is valid UTF-8 (the strict reader saw
// to it), in which C1 controls are the two bytes C2 80 to C2 9F.
bool HasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool IsDigitsAndDots(std::string_view text) {
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

Result<DefenderStatus> ParseDefenderRecord(std::string_view text) {
  // The strict reader forgives a leading byte order mark; the reply is one
  // JSON object and nothing before it.
  if (text.starts_with(kByteOrderMark)) return Err("byte order mark before the record");
  ASSIGN_OR_RETURN(Json document, ParseStrictJson(text));
  if (!document.is_object()) return Err("the record is not a JSON object");
  for (const auto& member : document.items()) {
    if (!IsMember(member.key())) return Err("unknown member");
  }

  DefenderStatus status;
  const Json* schema = Required(document, "schema");
  const Json* observed = Required(document, "observed_at_ms");
  const Json* available = Required(document, "available");
  if (schema == nullptr || observed == nullptr || available == nullptr) {
    return Err("missing a required member");
  }
  ASSIGN_OR_RETURN(std::uint64_t schema_value,
                   ReadUnsigned(*schema, std::numeric_limits<std::uint8_t>::max(), "schema"));
  status.schema = static_cast<std::uint8_t>(schema_value);
  ASSIGN_OR_RETURN(status.observed_at_ms, ReadSigned(*observed, "observed_at_ms"));
  if (!available->is_boolean()) return Mistyped("available", "a boolean");
  status.available = available->get<bool>();

  ASSIGN_OR_RETURN(status.mode, NullableString(document, "mode"));
  ASSIGN_OR_RETURN(status.antivirus_enabled, NullableBool(document, "antivirus_enabled"));
  ASSIGN_OR_RETURN(status.realtime_enabled, NullableBool(document, "realtime_enabled"));
  ASSIGN_OR_RETURN(status.tamper_protected, NullableBool(document, "tamper_protected"));
  ASSIGN_OR_RETURN(status.signature_version, NullableString(document, "signature_version"));
  ASSIGN_OR_RETURN(status.signature_updated_ms, NullableMillis(document, "signature_updated_ms"));
  return status;
}

Status CheckDefenderRecord(const DefenderStatus& status, UnixMillis now) {
  if (status.schema != 1) return Err("schema: unsupported version");
  if (status.observed_at_ms < 1 ||
      status.observed_at_ms > SaturatingAdd(now, kDefenderClockSkewMillis)) {
    return Err("observed_at_ms: outside the believable range");
  }
  if (status.mode.has_value() &&
      (status.mode->size() > kMaxDefenderTextBytes || HasControlCharacter(*status.mode))) {
    return Err("mode: too long or holds a control character");
  }
  if (status.signature_version.has_value() &&
      (status.signature_version->size() > kMaxDefenderTextBytes ||
       !IsDigitsAndDots(*status.signature_version))) {
    return Err("signature_version: too long or not digits and dots");
  }
  if (status.signature_updated_ms.has_value() &&
      (*status.signature_updated_ms < kEarliestSignatureUpdateMillis ||
       *status.signature_updated_ms >
           SaturatingAdd(status.observed_at_ms, kDefenderClockSkewMillis))) {
    return Err("signature_updated_ms: outside the believable range");
  }
  const bool any_optional = status.mode || status.antivirus_enabled || status.realtime_enabled ||
                            status.tamper_protected || status.signature_version ||
                            status.signature_updated_ms;
  if (!status.available && any_optional) return Err("details given for an unavailable reading");
  return Ok();
}

}  // namespace quenlow
