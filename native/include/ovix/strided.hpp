#pragma once
// A read-only one-dimensional view with a step between elements: the column of a row-major
// 2-d array seen without copying it. A contiguous span converts to it with step 1.
#include <cstddef>
#include <iterator>
#include <span>

namespace ovix {

template <typename T>
class strided_span {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    iterator(T* at, std::ptrdiff_t step) : at_(at), step_(step) {}
    reference operator*() const { return *at_; }
    iterator& operator++() {
      at_ += step_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      at_ += step_;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    T* at_ = nullptr;
    std::ptrdiff_t step_ = 1;
  };

  strided_span() = default;
  strided_span(T* data, std::size_t size, std::ptrdiff_t step) : data_(data), size_(size), step_(step) {}
  strided_span(std::span<T> contiguous) : data_(contiguous.data()), size_(contiguous.size()), step_(1) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contiguous() const { return step_ == 1 || size_ <= 1; }
  std::ptrdiff_t step() const { return step_; }
  T* data() const { return data_; }
  T& operator[](std::size_t i) const { return data_[static_cast<std::ptrdiff_t>(i) * step_]; }
  iterator begin() const { return {data_, step_}; }
  iterator end() const { return {data_ + static_cast<std::ptrdiff_t>(size_) * step_, step_}; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::ptrdiff_t step_ = 1;
};

}  // namespace ovix

namespace ovix {

// Calls f on every element in order; a contiguous view takes a plain loop the compiler can vectorise.
// Flattened: a body called from both loops is otherwise often left out of line, and every value
// then pays a call and reloads each captured variable through the closure.
template <typename T, typename F>
#if defined(__GNUC__)
__attribute__((flatten))
#endif
inline void for_each_value(strided_span<T> values, F&& f) {
  if (values.contiguous()) {
    T* data = values.data();
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) f(data[i]);
  } else {
    for (auto& v : values) f(v);
  }
}

}  // namespace ovix
