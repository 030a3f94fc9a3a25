#include "osquery/osquery_test_util.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <stdexcept>

#include "trust/hex.h"

namespace quenlow::testing {

std::string Sha256Hex(std::string_view bytes) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return HexEncode(std::span<const std::uint8_t>(digest, length));
}

std::string ServiceRows(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    text += R"({"status":"RUNNING","start_type":"TYPE_)" + std::to_string(i) + R"(","count":")" +
            std::to_string(i + 1) + R"("})";
  }
  return text + "]";
}

std::string SoftwareRows(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    text += R"({"name":"app-)" + number + R"(","version":"1.)" + number + R"("})";
  }
  return text + "]";
}

std::string PaddedTo(std::string text, std::size_t size) {
  if (text.size() > size) throw std::runtime_error("text longer than the padded size");
  text.append(size - text.size(), ' ');
  return text;
}

}  // namespace quenlow::testing
