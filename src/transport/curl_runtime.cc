#include "transport/curl_runtime.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>

#include "base/secret.h"

namespace quenlow {
namespace {

// Each block carries its usable size in a header, aligned for any type.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* WipingMalloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  return block + kHeader;
}

void WipingFree(void* pointer) {
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
  std::size_t size;
  std::memcpy(&size, block, sizeof(size));
  SecureWipe(pointer, size);
  std::free(block);
}

void* WipingRealloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return WipingMalloc(size);
  void* fresh = WipingMalloc(size);
  if (fresh == nullptr) return nullptr;
  std::size_t old_size;
  std::memcpy(&old_size, static_cast<unsigned char*>(pointer) - kHeader, sizeof(old_size));
  std::memcpy(fresh, pointer, old_size < size ? old_size : size);
  WipingFree(pointer);
  return fresh;
}

char* WipingStrdup(const char* text) {
  std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(WipingMalloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

void* WipingCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* block = WipingMalloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

}  // namespace

bool EnsureOpenSslInitialised() {
  static const bool initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  return initialised;
}

bool EnsureCurlInitialised() {
  static const bool initialised =
      EnsureOpenSslInitialised() &&
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, WipingMalloc, WipingFree, WipingRealloc,
                           WipingStrdup, WipingCalloc) == CURLE_OK;
  return initialised;
}

}  // namespace quenlow
