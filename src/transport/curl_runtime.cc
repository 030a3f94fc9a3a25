#include "transport/curl_runtime.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>

#include "base/secret.h"

namespace quenlow {
namespace {

// Each block carries its size in a header, aligned for any type. A header
// rather than the C library's own size query keeps this code the same on
// every platform; both libraries free only what they allocated themselves.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t BlockSize(void* pointer) {
  std::size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(pointer) - kHeader, sizeof(size));
  return size;
}

void* WipingMalloc(std::size_t size) {
  if (size > static_cast<std::size_t>(-1) - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  return block + kHeader;
}

void WipingFree(void* pointer) {
  if (pointer == nullptr) return;
  SecureWipe(pointer, BlockSize(pointer));
  std::free(static_cast<unsigned char*>(pointer) - kHeader);
}

// Always a new block: the C library's realloc would free the old one
// unwiped.
void* WipingRealloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return WipingMalloc(size);
  void* fresh = WipingMalloc(size);
  if (fresh == nullptr) return nullptr;
  const std::size_t old_size = BlockSize(pointer);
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

// OpenSSL's signatures, with its rules: no block for a size of 0, and a
// reallocation to 0 frees.
void* OpenSslMalloc(std::size_t size, const char*, int) {
  return size == 0 ? nullptr : WipingMalloc(size);
}
void* OpenSslRealloc(void* pointer, std::size_t size, const char*, int) {
  if (size == 0) {
    WipingFree(pointer);
    return nullptr;
  }
  return WipingRealloc(pointer, size);
}
void OpenSslFree(void* pointer, const char*, int) { WipingFree(pointer); }

}  // namespace

bool WipeLibraryMemoryOnFree() {
  static const bool routed =
      CRYPTO_set_mem_functions(OpenSslMalloc, OpenSslRealloc, OpenSslFree) == 1;
  return routed;
}

bool EnsureOpenSslInitialised() {
  static const bool initialised = [] {
    (void)WipeLibraryMemoryOnFree();
    return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  }();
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
