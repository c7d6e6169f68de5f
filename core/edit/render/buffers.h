// Internal: large zeroed buffers that are quick to make.
#pragma once

#include <cstddef>
#include <vector>

namespace lumetto::render {

// Asks for huge pages over the span and, when it is large, maps its pages in on the pool:
// faulting tens of megabytes in page by page on one thread takes longer than many of the
// passes that fill them. Advice only; if the system refuses, the memory is just slower to touch.
void prepare_pages(void* data, std::size_t bytes);

// Hands freed heap memory back to the system. The allocator keeps freed blocks of up to tens
// of megabytes (strips, masks) resident for reuse, and the next stage's picture-sized copy
// does not reuse them, so without this they add to the peak.
void release_free_memory();

// n value-initialised (zero) elements.
template <class T>
std::vector<T> zeroed_buffer(std::size_t n) {
  std::vector<T> buffer;
  buffer.reserve(n);
  prepare_pages(buffer.data(), n * sizeof(T));
  buffer.resize(n);
  return buffer;
}

}  // namespace lumetto::render
