#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlow::testing {

// Lower-case hexadecimal SHA-256 of `bytes`, computed in one call.
std::string Sha256Hex(std::string_view bytes);

// A JSON array of `count` rows of the services query, compact.
std::string ServiceRows(std::size_t count);

// A JSON array of `count` rows with `name` and `version` ("app-NN", "1.NN").
std::string SoftwareRows(std::size_t count);

// `text` padded with spaces after the JSON value to exactly `size` bytes.
std::string PaddedTo(std::string text, std::size_t size);

}  // namespace quenlow::testing
