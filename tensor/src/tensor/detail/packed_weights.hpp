#pragma once
// Weights packed for a kernel once, when prepared or, under DeferPacking
// (tensor/conv.hpp), by the first call that needs them.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tensor::detail {

// True while a DeferPacking scope lives on this thread.
bool packing_deferred() noexcept;

// n floats for packed weights; from 2 MiB up on transparent huge pages (a
// codec packs tens of megabytes at load, and each fresh 4 KiB page costs a
// fault). Throws std::bad_alloc.
std::shared_ptr<float[]> packed_buffer(size_t n);

class PackedWeights {
 public:
  using Pack = std::function<std::shared_ptr<float[]>()>;

  // Runs `pack` now unless this thread defers packing. Throws what `pack`
  // throws (std::bad_alloc).
  static std::shared_ptr<const PackedWeights> make(Pack pack) {
    auto out = std::make_shared<PackedWeights>();
    out->pack_ = std::move(pack);
    if (!packing_deferred()) (void)out->get();
    return out;
  }

  // Any number of threads at once; a failed packing (std::bad_alloc, thrown
  // here) is tried again by the next call.
  const float* get() const {
    std::call_once(once_, [this] {
      data_ = pack_();
      pack_ = nullptr;  // the source weights are no longer needed
      packed_.store(true, std::memory_order_release);
    });
    return data_.get();
  }

  bool is_packed() const noexcept { return packed_.load(std::memory_order_acquire); }

 private:
  mutable std::once_flag once_;
  mutable Pack pack_;
  mutable std::shared_ptr<float[]> data_;
  mutable std::atomic<bool> packed_{false};
};

}  // namespace tensor::detail
