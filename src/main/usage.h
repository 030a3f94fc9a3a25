#pragma once

#include <string_view>

namespace quenlow {

// The usage text, ending in one line feed.
std::string_view UsageText();

}  // namespace quenlow
