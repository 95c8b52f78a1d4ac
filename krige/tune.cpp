// The kind of CPU the engine runs on, and the tuning of each kernel path for
// it. Built for every CPU: it only asks CPUID.
#include <cstring>

#include "krige/internal/kern.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace krige::detail {

#if defined(__x86_64__) || defined(__i386__)
cpu_kind this_cpu() {
  cpu_kind c;
  unsigned a = 0, b = 0, cx = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &cx, &d) == 0) return c;
  const unsigned top = a;
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &cx, 4);
  if (std::strcmp(vendor, "GenuineIntel") == 0) c.vendor = cpu_kind::maker::intel;
  if (std::strcmp(vendor, "AuthenticAMD") == 0) c.vendor = cpu_kind::maker::amd;
  if (top >= 1 && __get_cpuid(1, &a, &b, &cx, &d) != 0) {
    const int base = static_cast<int>((a >> 8) & 0xf);
    const int model = static_cast<int>((a >> 4) & 0xf);
    const int ext_family = static_cast<int>((a >> 20) & 0xff);
    const int ext_model = static_cast<int>((a >> 16) & 0xf);
    c.family = base == 0xf ? base + ext_family : base;
    c.model = base == 0xf || base == 0x6 ? (ext_model << 4) + model : model;
  }
  if (c.vendor == cpu_kind::maker::amd) {
    // Leaf 0x80000005: L1d in KiB in ecx[31:24]; 0x80000006: L2 in KiB in ecx[31:16].
    if (__get_cpuid(0x80000005, &a, &b, &cx, &d) != 0) c.l1d = long(cx >> 24) * 1024;
    if (__get_cpuid(0x80000006, &a, &b, &cx, &d) != 0) c.l2 = long(cx >> 16) * 1024;
  } else if (top >= 4) {
    // Leaf 4, one subleaf per cache: type in eax[4:0] (1 data, 3 unified), level in eax[7:5].
    for (unsigned i = 0; i < 16; ++i) {
      __cpuid_count(4, i, a, b, cx, d);
      const unsigned type = a & 0x1f;
      if (type == 0) break;
      const unsigned level = (a >> 5) & 0x7;
      const long bytes =
          long((b >> 22) + 1) * (((b >> 12) & 0x3ff) + 1) * ((b & 0xfff) + 1) * (long(cx) + 1);
      if (level == 1 && type == 1) c.l1d = bytes;
      if (level == 2 && (type == 1 || type == 3)) c.l2 = bytes;
    }
  }
  return c;
}
#else
cpu_kind this_cpu() {
  return {};
}
#endif

int tuning_for(const cpu_kind& cpu, const tunings& t) {
  for (int i = 0; i < t.count; ++i) {
    const tuning& u = t.list[i];
    if (u.vendor != cpu_kind::maker::other && u.vendor == cpu.vendor &&
        u.family_from <= cpu.family && cpu.family <= u.family_to)
      return i;
  }
  int best = 0;
  long best_l2 = 0;
  for (int i = 0; i < t.count; ++i)
    if (t.list[i].l2 <= cpu.l2 && t.list[i].l2 > best_l2) best = i, best_l2 = t.list[i].l2;
  return best;
}

}  // namespace krige::detail
