// The antivirus script's reply reader on arbitrary bytes. Besides not
// crashing: an accepted record turns into JSON, that JSON reads back as the
// same record, and the plausibility rules judge both alike. The rules are
// also restated here from their documented values (5 minutes of clock skew,
// nothing before 2000, texts of at most 64 bytes), and every accepted record
// is moved to both sides of each of those edges: the verdict must match the
// restatement, and the outer side must always be refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/defender_record.h"
#include "security/defender_status.h"

namespace {

using quenlow::DefenderStatus;
using quenlow::UnixMillis;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr UnixMillis kNow = 1'700'000'000'000;
constexpr UnixMillis kSkew = 300'000;
constexpr UnixMillis kYear2000 = 946'684'800'000;
constexpr std::size_t kLongestText = 64;

// C0, DEL and C1 (U+0080-U+009F, the bytes C2 80 to C2 9F in UTF-8).
bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool DigitsAndDots(std::string_view text) {
  return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool Plausible(const DefenderStatus& status) {
  if (status.schema != 1) return false;
  if (status.observed_at_ms < 1 || status.observed_at_ms > kNow + kSkew) return false;
  if (status.mode && (status.mode->size() > kLongestText || HasControl(*status.mode))) {
    return false;
  }
  if (status.signature_version && (status.signature_version->size() > kLongestText ||
                                   !DigitsAndDots(*status.signature_version))) {
    return false;
  }
  // observed_at_ms is at most kNow + kSkew here, so the sum cannot overflow.
  if (status.signature_updated_ms &&
      (*status.signature_updated_ms < kYear2000 ||
       *status.signature_updated_ms > status.observed_at_ms + kSkew)) {
    return false;
  }
  const bool details = status.mode || status.antivirus_enabled || status.realtime_enabled ||
                       status.tamper_protected || status.signature_version ||
                       status.signature_updated_ms;
  return status.available || !details;
}

bool Accepted(const DefenderStatus& status) {
  return quenlow::CheckDefenderRecord(status, kNow).has_value();
}

using Edit = void (*)(DefenderStatus&);

struct Edge {
  Edit inside;
  Edit outside;
};

// 64 bytes of two-byte characters.
std::string LongestMode() {
  std::string mode;
  while (mode.size() < kLongestText) mode += "\xC3\xA9";
  return mode;
}

// Each inside edit keeps a plausible, available record plausible.
constexpr Edge kEdges[] = {
    {[](DefenderStatus& s) { s.observed_at_ms = kNow + kSkew; },
     [](DefenderStatus& s) { s.observed_at_ms = kNow + kSkew + 1; }},
    {[](DefenderStatus& s) {
       s.observed_at_ms = 1;
       s.signature_updated_ms.reset();
     },
     [](DefenderStatus& s) {
       s.observed_at_ms = 0;
       s.signature_updated_ms.reset();
     }},
    {[](DefenderStatus& s) {
       s.observed_at_ms = kNow;
       s.signature_updated_ms = kYear2000;
     },
     [](DefenderStatus& s) {
       s.observed_at_ms = kNow;
       s.signature_updated_ms = kYear2000 - 1;
     }},
    {[](DefenderStatus& s) {
       s.observed_at_ms = kNow;
       s.signature_updated_ms = kNow + kSkew;
     },
     [](DefenderStatus& s) {
       s.observed_at_ms = kNow;
       s.signature_updated_ms = kNow + kSkew + 1;
     }},
    {[](DefenderStatus& s) { s.signature_version = std::string(kLongestText, '9'); },
     [](DefenderStatus& s) { s.signature_version = std::string(kLongestText + 1, '9'); }},
    {[](DefenderStatus& s) { s.signature_version = "1.2.3"; },
     [](DefenderStatus& s) { s.signature_version = "1.2-3"; }},
    {[](DefenderStatus& s) { s.mode = LongestMode(); },
     [](DefenderStatus& s) { s.mode = LongestMode() + "x"; }},
    // U+00A0 is the first character after the C1 controls; U+007E comes before DEL.
    {[](DefenderStatus& s) { s.mode = "Normal\xC2\xA0"; },
     [](DefenderStatus& s) { s.mode = "Normal\xC2\x9F"; }},
    {[](DefenderStatus& s) { s.mode = "Normal~"; },
     [](DefenderStatus& s) { s.mode = "Normal\x7F"; }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = quenlow::ParseDefenderRecord(text);
  if (!record.has_value()) return 0;
  const bool plausible = Accepted(*record);
  Require(plausible == Plausible(*record));

  auto json = quenlow::DefenderStatusJson(*record);
  Require(json.has_value());
  auto again = quenlow::ParseDefenderRecord(json->dump());
  Require(again.has_value());
  // The JSON form always says schema 1.
  DefenderStatus expected = *record;
  expected.schema = 1;
  Require(*again == expected);
  if (plausible) Require(Accepted(*again));

  for (const Edge& edge : kEdges) {
    DefenderStatus inside = *record;
    edge.inside(inside);
    DefenderStatus outside = *record;
    edge.outside(outside);
    Require(Accepted(inside) == Plausible(inside));
    Require(!Accepted(outside));
    if (plausible && record->available) Require(Accepted(inside));
  }
  return 0;
}
