// Work that must not show in the run's closing floating-point note: the
// sticky exception flags are put back as they were.
#pragma once

#include <cfenv>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace krige::detail {

class keep_fp_flags {
 public:
  keep_fp_flags() {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
    csr_ = _mm_getcsr() & status_bits;
#endif
  }
  ~keep_fp_flags() {
    if (!keep_) return;
    std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
    // The status bits exactly, the denormal-operand flag among them, which
    // <cfenv> does not name; the control bits stay as they are.
    _mm_setcsr((_mm_getcsr() & ~status_bits) | csr_);
#endif
  }
  // The work is to count after all: its flags stay raised.
  void let_stand() {
    keep_ = false;
  }

  keep_fp_flags(const keep_fp_flags&) = delete;
  keep_fp_flags& operator=(const keep_fp_flags&) = delete;

 private:
  std::fexcept_t saved_{};
  bool keep_ = true;
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned status_bits = 0x3f;
  unsigned csr_ = 0;
#endif
};

}  // namespace krige::detail
