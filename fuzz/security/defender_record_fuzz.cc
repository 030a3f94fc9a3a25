// The antivirus script's reply reader on arbitrary bytes. Besides not
// crashing: an accepted record turns into JSON, that JSON reads back as the
// same record, and the plausibility rules judge both alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/defender_record.h"
#include "security/defender_status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr quenlow::UnixMillis kNow = 1'700'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = quenlow::ParseDefenderRecord(text);
  if (!record.has_value()) return 0;
  const bool plausible = quenlow::CheckDefenderRecord(*record, kNow).has_value();

  auto json = quenlow::DefenderStatusJson(*record);
  Require(json.has_value());
  auto again = quenlow::ParseDefenderRecord(json->dump());
  Require(again.has_value());
  // The JSON form always says schema 1.
  quenlow::DefenderStatus expected = *record;
  expected.schema = 1;
  Require(*again == expected);
  if (plausible) Require(quenlow::CheckDefenderRecord(*again, kNow).has_value());
  return 0;
}
