#include "base/secret.h"

#include <sodium.h>

namespace quenlow {

void SecureWipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void WipeString(std::string& text) {
  // Wipe the whole capacity: a shrunk string may still hold old bytes.
  SecureWipe(text.data(), text.capacity());
  text.clear();
}

}  // namespace quenlow
