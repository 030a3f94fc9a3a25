#pragma once

// Containers for secrets (keys, tokens, buffers that held state text). Their
// memory is overwritten with zeros whenever it is released, including the old
// buffer of a reallocation, so no copy of a secret outlives its owner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlow {

// Overwrites `size` bytes at `data` in a way the optimiser cannot remove.
void SecureWipe(void* data, std::size_t size);

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    SecureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// A growable byte buffer that wipes itself. std::vector has no small-buffer
// optimisation, so every byte lives in memory the allocator wipes.
template <typename Byte>
class BasicSecret {
 public:
  BasicSecret() = default;
  explicit BasicSecret(std::size_t size) : bytes_(size) {}
  BasicSecret(const Byte* data, std::size_t size) : bytes_(data, data + size) {}
  explicit BasicSecret(std::string_view text) requires(sizeof(Byte) == 1)
      : bytes_(reinterpret_cast<const Byte*>(text.data()),
               reinterpret_cast<const Byte*>(text.data()) + text.size()) {}
  BasicSecret(const BasicSecret&) = default;
  BasicSecret& operator=(const BasicSecret&) = default;
  BasicSecret(BasicSecret&& other) noexcept = default;
  BasicSecret& operator=(BasicSecret&& other) noexcept = default;
  ~BasicSecret() { Wipe(); }

  Byte* data() { return bytes_.data(); }
  const Byte* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  Byte& operator[](std::size_t i) { return bytes_[i]; }
  const Byte& operator[](std::size_t i) const { return bytes_[i]; }

  void resize(std::size_t n) { bytes_.resize(n); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void append(const Byte* data, std::size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
  void append(std::string_view text) requires(sizeof(Byte) == 1) {
    append(reinterpret_cast<const Byte*>(text.data()), text.size());
  }
  void push_back(Byte b) { bytes_.push_back(b); }

  // Zeroes the contents and empties the buffer; the capacity is released.
  void Wipe() {
    if (!bytes_.empty()) SecureWipe(bytes_.data(), bytes_.size());
    std::vector<Byte, WipingAllocator<Byte>>().swap(bytes_);
  }

  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

  friend bool operator==(const BasicSecret& a, const BasicSecret& b) {
    return a.view() == b.view();
  }

 private:
  std::vector<Byte, WipingAllocator<Byte>> bytes_;
};

using SecretBytes = BasicSecret<std::uint8_t>;
using SecretString = BasicSecret<char>;

// Wipes a plain string's characters (use when a library hands back a
// std::string that held a secret).
void WipeString(std::string& text);

}  // namespace quenlow
