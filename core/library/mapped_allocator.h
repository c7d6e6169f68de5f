// Containers of many small items, such as an import's lists of thousands of files, whose
// buffers grow past what malloc serves from its heaps.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace lumetto::library {

// Maps buffers of 128 KiB and more straight from the kernel, as malloc would at first. Each
// large buffer malloc maps and then frees raises its mapping and trimming thresholds for the
// rest of the process, after which every worker's heap keeps that much more freed memory
// resident: a list growing by doubling through those sizes costs the decoders megabytes.
template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (!mapped(n)) return std::allocator<T>().allocate(n);
    void* bytes =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(bytes);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (mapped(n)) {
      ::munmap(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }

 private:
  static bool mapped(std::size_t n) { return n * sizeof(T) >= (std::size_t{128} << 10); }
};

using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace lumetto::library
