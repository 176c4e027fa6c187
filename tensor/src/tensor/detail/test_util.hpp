#pragma once
// Helpers for the tensor library's tests: seeded random tensors, an element
// accessor that follows strides, and bytes between two inaccessible pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <random>
#include <vector>

#include "tensor/tensor.hpp"

namespace tensor::test {

inline Tensor random(const Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(shape.elem_count());
  for (float& x : v) x = dist(rng);
  return Tensor::from_vec(std::move(v), shape).value();
}

// Element at a multi-index, following strides.
inline float at(const Tensor& t, std::initializer_list<size_t> idx) {
  int64_t off = 0;
  size_t a = 0;
  for (size_t i : idx) off += static_cast<int64_t>(i) * t.strides()[a++];
  return t.data()[off];
}

// Room for `size` bytes at any offset within a cache line, between two
// inaccessible pages, as weights used in place from a mapped file may lie: a
// kernel that reads before its first row or past its last one faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size)
      : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
        span_((size + 64 + page_ - 1) / page_ * page_ + 2 * page_) {
    void* map = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    bytes_ = static_cast<std::byte*>(map);
    if (::mprotect(bytes_, page_, PROT_NONE) != 0 || ::mprotect(bytes_ + span_ - page_, page_, PROT_NONE) != 0) {
      ::munmap(bytes_, span_);
      bytes_ = nullptr;
    }
  }
  ~GuardedBytes() {
    if (bytes_ != nullptr) ::munmap(bytes_, span_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  // `shift` bytes after the first guard page.
  std::byte* after_guard(size_t shift) const { return bytes_ + page_ + shift; }
  // Where `size` bytes end `shift` bytes before the last guard page.
  std::byte* before_guard(size_t size, size_t shift) const { return bytes_ + span_ - page_ - size - shift; }

 private:
  size_t page_;
  size_t span_;
  std::byte* bytes_ = nullptr;
};

}  // namespace tensor::test
