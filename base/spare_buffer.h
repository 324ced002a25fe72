// A heap buffer kept for reuse: give a buffer back when done with it, and
// the next Take of the same size returns it instead of allocating.
//
// Meant as a thread_local, one per kind of buffer, for buffers every request
// needs (a connection's read buffer, an answer's copy buffer): malloc of
// blocks this size also sweeps its small-block lists, and its cost showed in
// small requests. Buffers are not zero-filled.
// Thread-safety: none; each thread has its own slot.
#pragma once

#include <cstddef>
#include <memory>

namespace velkor {

class SpareBuffer {
 public:
  // The kept buffer when it has `size` bytes, else a new one.
  std::unique_ptr<char[]> Take(size_t size) {
    if (buf_ != nullptr && size_ == size) return std::move(buf_);
    return std::unique_ptr<char[]>(new char[size]);
  }
  // Keeps `buf` (of `size` bytes) unless one is kept already.
  void GiveBack(std::unique_ptr<char[]> buf, size_t size) {
    if (buf == nullptr || buf_ != nullptr) return;
    buf_ = std::move(buf);
    size_ = size;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
};

}  // namespace velkor
