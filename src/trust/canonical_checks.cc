// The exact-range checks of canonical JSON: the control plane reads numbers
// as 64-bit floats, so an integer beyond 2^53 - 1 would be verified as a
// different number than the one signed.

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "trust/canonical_json.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

enum class NumberFinding { kSafe, kOutOfRange, kNonFinite };

// The conversion is exact, since 2^53 - 1 fits the 53-bit significand of a double.
constexpr double kLimitAsFloat = static_cast<double>(kCanonicalExactIntegerLimit);

NumberFinding CheckNumber(const json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get_ref<const std::uint64_t&>() > kCanonicalExactIntegerLimit
                 ? NumberFinding::kOutOfRange
                 : NumberFinding::kSafe;
    case json::value_t::number_integer: {
      // The limit is made signed so that both comparisons stay signed; against the unsigned
      // constant, -1 would convert to a huge value and be refused.
      constexpr auto kLimit = static_cast<std::int64_t>(kCanonicalExactIntegerLimit);
      const std::int64_t v = value.get_ref<const std::int64_t&>();
      return v < -kLimit || v > kLimit ? NumberFinding::kOutOfRange : NumberFinding::kSafe;
    }
    case json::value_t::number_float: {
      const double v = value.get_ref<const double&>();
      // This has to precede the range test: infinity equals its own truncation and would be
      // reported as out of range, while NaN fails both comparisons and would pass as safe.
      if (!std::isfinite(v)) return NumberFinding::kNonFinite;
      // Only integral floats have a limit: 0.5 passes, 9007199254740992.0 and 1e300 do not.
      return std::trunc(v) == v && std::fabs(v) > kLimitAsFloat ? NumberFinding::kOutOfRange
                                                                : NumberFinding::kSafe;
    }
    default:
      return NumberFinding::kSafe;
  }
}

// The first unsafe number in tree order (array elements in order, object
// members in the tree's member order).
NumberFinding FirstUnsafeNumber(const json& root) {
  // The explicit stack keeps deep nesting off the call stack.
  std::vector<const json*> pending = {&root};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      const auto& elements = node->get_ref<const json::array_t&>();
      // Pushed in reverse so that the first element is popped first: [1,[2,3],4] is checked as 1,
      // 2, 3, 4. The order decides which finding is reported when a tree holds several.
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) pending.push_back(&*it);
    } else if (node->is_object()) {
      const auto& members = node->get_ref<const json::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(&it->second);
    } else if (NumberFinding finding = CheckNumber(*node); finding != NumberFinding::kSafe) {
      return finding;
    }
  }
  return NumberFinding::kSafe;
}

// Both public checks share this walk and differ only in the two texts they pass in.
Status Check(const json& value, std::string_view out_of_range, std::string_view non_finite) {
  switch (FirstUnsafeNumber(value)) {
    case NumberFinding::kSafe:
      return Ok();
    case NumberFinding::kOutOfRange:
      return Err(std::string(out_of_range));
    case NumberFinding::kNonFinite:
      return Err(std::string(non_finite));
  }
  return Ok();
}

}  // namespace

Status CanonicalJson::CheckEmbeddedValue(const nlohmann::json& value) {
  return Check(value, "integer exceeds the RFC 8785 exact range", "non-finite number");
}

// SignedBody runs this on the tree it has read back from the canonical bytes, not on the caller's
// tree.
Status CanonicalJson::CheckSignedBody(const nlohmann::json& value) {
  return Check(value, "signed integer exceeds the RFC 8785 exact range",
               "signed JSON contains a non-finite number");
}

}  // namespace quenlow
