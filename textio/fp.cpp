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
#if defined(__x86_64__) || defined(__i386__)
  status_ = _mm_getcsr() & csr_status;
  x87_ = x87_status();
#else
  std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
#endif
}

keep_fp_flags::~keep_fp_flags() {
  if (!keep_) return;
#if defined(__x86_64__) || defined(__i386__)
  // The guarded work (number text, distances) only raises flags. The x87
  // flags it raised, which it rarely does, as it does not use that unit, are
  // cleared again; MXCSR's status bits, the denormal-operand flag among
  // them, go back exactly, and only when they changed: loading MXCSR costs
  // more than reading it, on every number written.
  const unsigned x87_raised = (x87_status() & ~x87_) & FE_ALL_EXCEPT;
  if (x87_raised != 0) std::feclearexcept(static_cast<int>(x87_raised));
  const unsigned csr = _mm_getcsr();
  if ((csr & csr_status) != status_) _mm_setcsr((csr & ~csr_status) | status_);
#else
  std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
#endif
}

}  // namespace textio
