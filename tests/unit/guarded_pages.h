// Memory for tests of code that must not read or write outside its buffers,
// with no sanitizer needed: an area of whole pages between two pages that
// may not be touched at all, so a buffer placed against either end of the
// area faults at the first byte beyond it, and canary bytes everywhere else
// in the area that show a store the pages cannot. A fault inside Run is
// caught and reported instead of ending the test program.
#ifndef NATTER_TESTS_UNIT_GUARDED_PAGES_H_
#define NATTER_TESTS_UNIT_GUARDED_PAGES_H_

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace natter {
namespace testing_support {

class GuardedPages {
 public:
  static constexpr uint8_t kCanary = 0xA5;

  // An area of at least `bytes` bytes.
  explicit GuardedPages(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes + page_ - 1) / page_ * page_;
    if (size_ == 0) size_ = page_;
    void* all = mmap(nullptr, size_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (all == MAP_FAILED) abort();
    base_ = static_cast<uint8_t*>(all);
    if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + page_ + size_, page_, PROT_NONE) != 0) abort();
    Fill();
  }
  ~GuardedPages() { munmap(base_, size_ + 2 * page_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  size_t size() const { return size_; }
  // n bytes that end where the area ends, or start where it starts.
  uint8_t* AtEnd(size_t n) { return area() + size_ - n; }
  uint8_t* AtStart(size_t) const { return area(); }
  uint8_t* Place(size_t n, bool atEnd) { return atEnd ? AtEnd(n) : AtStart(n); }

  // Every byte of the area back to the canary.
  void Fill() { memset(area(), kCanary, size_); }
  // Whether every byte outside [p, p + n) still holds the canary; *where is
  // set to the offset into the area of the first that does not.
  bool CanariesIntactOutside(const uint8_t* p, size_t n, size_t* where) const {
    const uint8_t* a = area();
    for (size_t i = 0; i < size_; ++i) {
      if (a + i >= p && a + i < p + n) continue;
      if (a[i] != kCanary) {
        *where = i;
        return false;
      }
    }
    return true;
  }

  // Runs f(); false when it touched a guard page (or faulted otherwise).
  template <typename F>
  static bool Run(F&& f) {
    struct sigaction catcher;
    memset(&catcher, 0, sizeof catcher);
    catcher.sa_handler = OnFault;
    sigemptyset(&catcher.sa_mask);
    struct sigaction oldSegv, oldBus;
    sigaction(SIGSEGV, &catcher, &oldSegv);
    sigaction(SIGBUS, &catcher, &oldBus);
    volatile bool completed = false;
    if (sigsetjmp(FaultJump(), 1) == 0) {
      std::forward<F>(f)();
      completed = true;
    }
    sigaction(SIGSEGV, &oldSegv, nullptr);
    sigaction(SIGBUS, &oldBus, nullptr);
    return completed;
  }

 private:
  uint8_t* area() const { return base_ + page_; }

  static sigjmp_buf& FaultJump() {
    static sigjmp_buf jump;
    return jump;
  }
  static void OnFault(int) { siglongjmp(FaultJump(), 1); }

  uint8_t* base_ = nullptr;
  size_t page_ = 0;
  size_t size_ = 0;
};

}  // namespace testing_support
}  // namespace natter

#endif  // NATTER_TESTS_UNIT_GUARDED_PAGES_H_
