// The strict reader and the canonical signed-body pipeline on arbitrary
// bytes. Besides not crashing, the reader must accept what nlohmann's parser
// accepts apart from its own stricter rules, must accept the same with a
// shape that skips members, every value it accepts must encode, its
// canonical form must read back to the same canonical form, and the
// pipeline must agree with the signed-body check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "trust/canonical_json.h"
#include "trust/strict_json.h"
#include "trust/strict_json_internal.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The refusals the strict reader adds to the JSON grammar.
bool IsStrictOnlyRefusal(const std::string& error) {
  return error.starts_with("repeated member name ") || error == "integer does not fit in 64 bits" ||
         error == "nesting deeper than 512 levels" ||
         error == "syntax error - unexpected NUL byte after the value";
}

// A shape that builds a little and skips the rest: skipping checks what
// building checks, so the answer must be the same.
const quenlow::JsonShape& SkippingShape() {
  using quenlow::JsonShape;
  static const JsonShape shape = JsonShape::Record({
      {"a", JsonShape()},
      {"b", JsonShape::List(JsonShape::Record({{"c", JsonShape::Scalar()}}))},
      {"d", JsonShape::Map(JsonShape::Scalar(), nullptr, JsonShape::Repeats::kLaterWins)},
  });
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quenlow::CanonicalJson;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Let the later member win in objects at even depths only, so both
  // answers of the repeated-name decision are taken.
  quenlow::StrictJsonOptions options;
  options.allow_repeated = [](const std::vector<std::string>& path) {
    return path.size() % 2 == 0;
  };
  auto value = quenlow::ParseStrictJson(text, options);
  const bool grammatical = nlohmann::json::accept(text);
  if (!value.has_value()) {
    Require(!value.error().empty());
    Require(!grammatical || IsStrictOnlyRefusal(value.error()));
    return 0;
  }
  Require(grammatical);

  quenlow::StrictJsonOptions shaped;
  shaped.shape = &SkippingShape();
  const auto plain = quenlow::ParseStrictJson(text);
  const auto skipping = quenlow::ParseStrictJson(text, shaped);
  if (plain.has_value()) {
    Require(skipping.has_value());
  } else if (skipping.has_value()) {
    // Only the shape lets a name repeat (under "d").
    Require(plain.error().starts_with("repeated member name "));
  }

  // The reader only yields valid UTF-8 and finite numbers: encoding succeeds.
  auto canonical = CanonicalJson::Encode(*value);
  Require(canonical.has_value());

  // The canonical form is a fixed point. (Integers above 2^64 appear in it
  // as the text of a float, so it is read back the way the pipeline does.)
  auto read_back = quenlow::trust_internal::ParseJson(
      *canonical, {}, quenlow::trust_internal::OversizedIntegers::kReadAsFloat);
  Require(read_back.has_value());
  auto again = CanonicalJson::Encode(*read_back);
  Require(again.has_value() && *again == *canonical);

  auto signed_body = CanonicalJson::SignedBody(*value);
  const bool in_range = CanonicalJson::CheckSignedBody(*value).has_value();
  Require(signed_body.has_value() == in_range);
  if (signed_body.has_value()) {
    Require(signed_body->view() == *canonical);
  } else {
    Require(signed_body.error() == "signed integer exceeds the RFC 8785 exact range");
  }
  return 0;
}
