/*
 * Estimates the length of a tree's canonical text so that a large output buffer can grow in one
 * step. OutputCursor asks for it at most once, when growth passes its threshold. A low result does
 * no harm, because the cursor can still grow again.
 */
#include "trust/canonical_output.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenlow::trust_internal {
namespace {

using json = nlohmann::json;

std::size_t DigitCount(std::uint64_t value) {
  // Starting at one makes zero count as one digit.
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// "-1.2345678901234567e-308".
constexpr std::size_t kLongestNumber = 24;

}  // namespace

std::size_t EstimateCanonicalSize(const json& value) {
  std::size_t size = 0;
  // Sizes are only summed, so the visiting order does not matter.
  std::vector<const json*> pending = {&value};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    switch (node->type()) {
      case json::value_t::null:
      case json::value_t::boolean:
        // The length of "false"; null and true are counted one byte too long.
        size += 5;
        break;
      case json::value_t::string:
        size += node->get_ref<const std::string&>().size() + 2;
        break;
      case json::value_t::number_unsigned:
        size += DigitCount(node->get_ref<const std::uint64_t&>());
        break;
      case json::value_t::number_integer:
        // Negating in unsigned arithmetic gives a negative number's magnitude without overflow,
        // even for the lowest 64-bit value. For -42 this adds 1 + 2.
        size +=
            1 + DigitCount(0 - static_cast<std::uint64_t>(node->get_ref<const std::int64_t&>()));
        break;
      case json::value_t::number_float:
        size += kLongestNumber;
        break;
      case json::value_t::array:
        size += 2;
        for (const json& element : node->get_ref<const json::array_t&>()) {
          // A comma for each element, one more than is written: [1,2] counts 6 for 5 bytes.
          size += 1;
          pending.push_back(&element);
        }
        break;
      case json::value_t::object:
        size += 2;
        for (const auto& member : node->get_ref<const json::object_t&>()) {
          // Two quotes, a colon and a comma.
          size += member.first.size() + 4;
          pending.push_back(&member.second);
        }
        break;
      case json::value_t::binary:
      case json::value_t::discarded:
        // These add nothing, as the encoder fails on them.
        break;
    }
  }
  return size;
}

}  // namespace quenlow::trust_internal
