// Reading the control plane's enrollment replies from arbitrary bytes, as
// post-json does: strict JSON, then the record. Must never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/enrollment_messages.h"
#include "trust/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = quenlow::ParseStrictJson(text);
  if (!document.has_value()) return 0;
  (void)quenlow::ReadEnrollmentResponse(*document);
  (void)quenlow::ReadEnrollmentConfirmationResponse(*document);
  return 0;
}
