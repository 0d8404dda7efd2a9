#pragma once
// An allocator that backs large arrays with the kernel's transparent huge pages.
// On Windows every block comes from operator new: the seam is this header's own.
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace npc {

// Allocates blocks of 2 MiB and more as their own anonymous mappings, aligned to 2 MiB and
// marked for transparent huge pages, and smaller blocks with operator new. A scan of a large
// array then walks one page-table entry per 2 MiB instead of one per 4 KiB: under a
// virtual machine's nested paging, a cold scan spends much of its time on those walks.
// Only whole 2 MiB pages inside a block become huge, so a block costs no more resident memory
// than with small pages, except that the huge page holding the block's last written byte is
// resident whole (at most 2 MiB per block). Where the kernel gives no huge pages (turned off,
// or none free), blocks are ordinary mappings. An element made without a value is
// default-initialised (a float is left unwritten, not zeroed): its owner writes every element it
// grows by, and zeroing a large block first would only double the writes. Stateless and
// thread-safe.
template <class T>
class HugePageAllocator {
 public:
  using value_type = T;

  static constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
#ifdef _WIN32
    return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
#else
    if (bytes < HUGE_PAGE) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    // Map one huge page more than needed, then give back the head and tail around the
    // aligned block.
    const std::size_t length = mapped_length(bytes);
    void* mapped = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t tail = aligned + length;  // always short of the mapping's end
    ::munmap(reinterpret_cast<void*>(tail), start + length + HUGE_PAGE - tail);
    // Advice only: without huge pages the block works the same.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
#endif
  }

  void deallocate(T* block, std::size_t n) noexcept {
#ifdef _WIN32
    (void)n;
    ::operator delete(block, std::align_val_t(alignof(T)));
#else
    const std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE) {
      ::operator delete(block, std::align_val_t(alignof(T)));
      return;
    }
    ::munmap(block, mapped_length(bytes));
#endif
  }

  template <class U>
  void construct(U* element) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(element)) U;
  }
  template <class U, class... Args>
  void construct(U* element, Args&&... args) {
    ::new (static_cast<void*>(element)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
#ifndef _WIN32
  // The block's length rounded up to whole pages, as the kernel maps it.
  static std::size_t mapped_length(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }
#endif
};

}  // namespace npc
