#pragma once
// One large block of memory a run fills once and reads once (an index
// text inflated whole, then parsed a piece at a time): mapped on its own,
// in huge pages where the system gives them (each fresh page costs a
// fault, and a 2 MiB page stands for 512 of 4 KiB), and given back to the
// system from its start as the reader is done with it, so that what the
// run holds shrinks as it reads.

#include <cstddef>
#include <utility>

namespace kavo {

class LargeBuffer {
 public:
  // Throws std::bad_alloc when the system gives no such block. `huge`:
  // whether huge pages are asked for; a block that may stay mostly unused
  // goes without (a huge page is filled whole at its first touch, so a
  // small index would pay 2 MiB a block).
  LargeBuffer() = default;
  explicit LargeBuffer(size_t size, bool huge = true);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept { *this = std::move(other); }
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Whether the system backs such blocks with huge pages (transparent
  // huge pages not turned off): without them a block costs a fault per
  // 4 KiB page, as any fresh memory does.
  static bool HugePagesOffered();

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives back the memory before `end` (in whole 2 MiB pages, all of it
  // once `end` is the size): it reads as zeros afterwards.
  void ReleaseBefore(size_t end);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  size_t released_ = 0;
};

}  // namespace kavo
