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
  // A kept buffer of `size` bytes, else a new one.
  std::unique_ptr<char[]> Take(size_t size) {
    for (auto& slot : slots_) {
      if (slot.buf != nullptr && slot.size == size) return std::move(slot.buf);
    }
    return std::unique_ptr<char[]>(new char[size]);
  }
  // Keeps `buf` (of `size` bytes) while a slot is free, else frees it.
  void GiveBack(std::unique_ptr<char[]> buf, size_t size) {
    if (buf == nullptr) return;
    for (auto& slot : slots_) {
      if (slot.buf == nullptr) {
        slot.buf = std::move(buf);
        slot.size = size;
        return;
      }
    }
  }

 private:
  // Two: a request commonly has two buffers of a kind in use at once (the
  // connection's read buffer and that of the stored answer it is served
  // from), and both come back by its end.
  struct Slot {
    std::unique_ptr<char[]> buf;
    size_t size = 0;
  };
  Slot slots_[2];
};

}  // namespace velkor
