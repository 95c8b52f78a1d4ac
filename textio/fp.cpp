// The sticky floating-point exception flags: read, handed from one thread to
// another and put back.
#include <cfenv>

#include "tolvane/textio/textio.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace textio {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// The status bits of MXCSR: the <cfenv> flags at their own positions, and the
// denormal-operand flag.
constexpr unsigned csr_status = 0x3f;
static_assert((FE_ALL_EXCEPT | fp_denormal) == csr_status);

// The x87 unit's status word: its sticky flags in the low six bits. Reading
// it is cheap, putting it back (what fesetexceptflag does) is not.
unsigned short x87_status() {
  unsigned short sw;
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  return sw;
}
#endif

}  // namespace

fp_flags raised_fp_flags() {
  fp_flags f = static_cast<fp_flags>(std::fetestexcept(FE_ALL_EXCEPT));
#if defined(__x86_64__) || defined(__i386__)
  f |= _mm_getcsr() & fp_denormal;
#endif
  return f;
}

fp_flags take_fp_flags() {
  const fp_flags f = raised_fp_flags();
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() & ~csr_status);
#endif
  return f;
}

void merge_fp_flags(fp_flags f) {
  if (f == 0) return;
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() | (f & csr_status));
#else
  std::feraiseexcept(static_cast<int>(f));
#endif
}

keep_fp_flags::keep_fp_flags() {
  std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  status_ = _mm_getcsr() & csr_status;
  x87_ = x87_status();
#endif
}

keep_fp_flags::~keep_fp_flags() {
  if (!keep_) return;
#if defined(__x86_64__) || defined(__i386__)
  // The work guarded here (number text, distances) does not use the x87
  // unit: its flags are put back only when they changed, which saves a
  // costly environment load on every number written.
  if (((x87_status() ^ x87_) & csr_status) != 0) std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
#else
  std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
#endif
#if defined(__x86_64__) || defined(__i386__)
  // The status bits exactly, the denormal-operand flag among them.
  _mm_setcsr((_mm_getcsr() & ~csr_status) | status_);
#endif
}

}  // namespace textio
