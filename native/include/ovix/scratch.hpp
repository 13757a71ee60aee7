#pragma once
// Scratch buffers of kernels that run on many threads at once. Large ones are taken from the system's
// pages and handed back when freed: the allocator's arena of each thread otherwise keeps what it
// freed resident for the rest of the process, so the threads of a scan together keep the sum of
// their largest buffers beside the data. Pages are mapped as they are first written, so a buffer
// sized for the worst case costs what is used of it: a resize leaves new elements unwritten (default-
// initialised), and only an explicit value fills them.
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

namespace ovix {

template <typename T>
struct scratch_allocator {
  using value_type = T;
  // Below this a buffer comes from the allocator as usual: its arena reuses small blocks well.
  static constexpr std::size_t kPagedFrom = std::size_t{128} << 10;
  // Ahead of a large buffer: whether it was mapped; as wide as the strictest alignment of its elements.
  static constexpr std::size_t kHeader = 64;

  scratch_allocator() = default;
  template <typename U>
  scratch_allocator(const scratch_allocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPagedFrom) return static_cast<T*>(::operator new(bytes));
    // Where no pages can be mapped (an address space capped at what is reserved already), the
    // allocator's own blocks serve: a header tells the two apart when the buffer is freed.
    std::byte* start = nullptr;
    bool mapped = false;
#if defined(__unix__) || defined(__APPLE__)
    void* pages = mmap(nullptr, bytes + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) {
      start = static_cast<std::byte*>(pages);
      mapped = true;
    }
#endif
    if (start == nullptr) start = static_cast<std::byte*>(::operator new(bytes + kHeader));
    *reinterpret_cast<bool*>(start) = mapped;
    return reinterpret_cast<T*>(start + kHeader);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPagedFrom) {
      ::operator delete(p);
      return;
    }
    std::byte* start = reinterpret_cast<std::byte*>(p) - kHeader;
#if defined(__unix__) || defined(__APPLE__)
    if (*reinterpret_cast<bool*>(start)) {
      munmap(start, bytes + kHeader);
      return;
    }
#endif
    ::operator delete(start);
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const scratch_allocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using scratch_vector = std::vector<T, scratch_allocator<T>>;

}  // namespace ovix
