#pragma once

// Containers for secrets (keys, tokens, buffers that held state text). Their
// memory is overwritten with zeros whenever it is released, including the old
// buffer of a reallocation, so no copy of a secret outlives its owner.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlow {

// Overwrites `size` bytes at `data` in a way the optimiser cannot remove.
void SecureWipe(void* data, std::size_t size);

// A growable byte buffer that wipes itself: every buffer it lets go of (on
// growth, Wipe() or destruction) is zeroed first. The storage is managed
// here rather than by std::vector because a vector with a custom allocator
// copies byte by byte, which made large state encodings several times slower.
template <typename Byte>
class BasicSecret {
  static_assert(sizeof(Byte) == 1);

 public:
  BasicSecret() = default;
  explicit BasicSecret(std::size_t size) { resize(size); }
  BasicSecret(const Byte* data, std::size_t size) { append(data, size); }
  explicit BasicSecret(std::string_view text) { append(text); }
  BasicSecret(const BasicSecret& other) { append(other.data_, other.size_); }
  BasicSecret& operator=(const BasicSecret& other) {
    if (this != &other) {
      BasicSecret copy(other);
      Swap(copy);
    }
    return *this;
  }
  BasicSecret(BasicSecret&& other) noexcept { Swap(other); }
  BasicSecret& operator=(BasicSecret&& other) noexcept {
    if (this != &other) {
      Wipe();
      Swap(other);
    }
    return *this;
  }
  ~BasicSecret() { Wipe(); }

  Byte* data() { return data_; }
  const Byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  Byte& operator[](std::size_t i) { return data_[i]; }
  const Byte& operator[](std::size_t i) const { return data_[i]; }

  // New bytes are zero.
  void resize(std::size_t n) {
    if (n > size_) {
      reserve(n);
      std::memset(data_ + size_, 0, n - size_);
    }
    size_ = n;
  }
  void reserve(std::size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  void append(const Byte* bytes, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) Reallocate(std::max(size_ + n, capacity_ * 2));
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void append(std::string_view text) {
    append(reinterpret_cast<const Byte*>(text.data()), text.size());
  }
  void push_back(Byte b) {
    if (size_ == capacity_) Reallocate(std::max<std::size_t>(16, capacity_ * 2));
    data_[size_++] = b;
  }

  // Zeroes the contents and releases the buffer.
  void Wipe() {
    if (data_ != nullptr) {
      SecureWipe(data_, capacity_);
      std::allocator<Byte>().deallocate(data_, capacity_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_};
  }

  friend bool operator==(const BasicSecret& a, const BasicSecret& b) {
    return a.view() == b.view();
  }

 private:
  void Swap(BasicSecret& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  void Reallocate(std::size_t capacity) {
    Byte* fresh = std::allocator<Byte>().allocate(capacity);
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    std::size_t size = size_;
    Wipe();
    data_ = fresh;
    size_ = size;
    capacity_ = capacity;
  }

  Byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SecretBytes = BasicSecret<std::uint8_t>;
using SecretString = BasicSecret<char>;

// Wipes a plain string's characters (use when a library hands back a
// std::string that held a secret).
void WipeString(std::string& text);

}  // namespace quenlow
