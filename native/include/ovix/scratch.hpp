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

  scratch_allocator() = default;
  template <typename U>
  scratch_allocator(const scratch_allocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
#if defined(__unix__) || defined(__APPLE__)
    if (bytes >= kPagedFrom) {
      void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(pages);
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
#if defined(__unix__) || defined(__APPLE__)
    if (n * sizeof(T) >= kPagedFrom) {
      munmap(p, n * sizeof(T));
      return;
    }
#endif
    ::operator delete(p);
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
