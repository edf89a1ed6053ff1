#include "platform/large_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>

namespace kavo {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(size_t size, bool huge) : size_(size) {
  // Whole huge pages from a huge page's boundary: the kernel backs only
  // such ranges with huge pages. One page more is mapped to find it.
  const size_t kept = (std::max<size_t>(size, 1) + kHugePage - 1) / kHugePage * kHugePage;
  void* map = mmap(nullptr, kept + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(map);
  const size_t head = (kHugePage - reinterpret_cast<uintptr_t>(base) % kHugePage) % kHugePage;
  if (head > 0) munmap(base, head);
  if (kHugePage - head > 0) munmap(base + head + kept, kHugePage - head);
  data_ = base + head;
  mapped_ = kept;
  // Advice only: without huge pages the block serves the same, slower.
  madvise(data_, mapped_, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

bool LargeBuffer::HugePagesOffered() {
  // "always [madvise] never": the choice in brackets.
  const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return std::string_view(text).find("[never]") == std::string_view::npos;
}

LargeBuffer::~LargeBuffer() {
  if (data_) munmap(data_, mapped_);
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

void LargeBuffer::ReleaseBefore(size_t end) {
  // Whole huge pages only: a part of one would split it.
  end = end >= size_ ? mapped_ : end / kHugePage * kHugePage;
  if (end <= released_) return;
  madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace kavo
