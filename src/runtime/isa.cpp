/*
 * Detects once, through CPUID and XCR0, which x86-64 levels both the processor and the operating
 * system can run, and records the chosen kernel set in two atomic levels. choose() runs under a
 * mutex and decides only once: it takes the best level, lets TOLVEX_ISA lower it, refuses unknown
 * or too-high values without setting anything, and steps the VPOPCNTDQ level down to AVX2 where
 * that instruction is missing.
 */
#include "runtime/isa.hpp"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace tolvex::isa {

std::atomic<int> g_level{kBaseline}, g_level_vpopcntdq{kBaseline};

namespace {

bool bit(unsigned reg, int b) { return ((reg >> b) & 1u) != 0; }

// XCR0: the register state the operating system saves and restores on a context switch.
std::uint64_t xcr0() {
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Cpu detect() {
  Cpu c;
  unsigned a, b, cx, d;
  if (!__get_cpuid(1, &a, &b, &cx, &d)) return c;
  const unsigned ecx1 = cx;
  const bool osxsave = bit(ecx1, 27);
  if (!osxsave) return c;  // no XGETBV: the OS saves no AVX state
  const std::uint64_t xcr = xcr0();
  const bool ymm_state = (xcr & 0x6) == 0x6;            // SSE and AVX state
  const bool zmm_state = ymm_state && (xcr & 0xE0) == 0xE0;  // opmask, upper ZMM0-15, ZMM16-31
  unsigned ebx7 = 0, ecx7 = 0;
  // Leaf 7 is read only when the maximum basic leaf reaches it; otherwise its feature bits stay
  // zero and neither level is reported.
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, cx, d);
    ebx7 = b;
    ecx7 = cx;
  }
  unsigned ecx_ext = 0;
  if (__get_cpuid(0x80000001u, &a, &b, &cx, &d)) ecx_ext = cx;
  const bool v3 = ymm_state && bit(ecx1, 12) /* FMA */ && bit(ecx1, 22) /* MOVBE */ && bit(ecx1, 28) /* AVX */ &&
                  bit(ecx1, 29) /* F16C */ && bit(ebx7, 3) /* BMI1 */ && bit(ebx7, 5) /* AVX2 */ &&
                  bit(ebx7, 8) /* BMI2 */ && bit(ecx_ext, 5) /* LZCNT */;
  const bool v4 = v3 && zmm_state && bit(ebx7, 16) /* F */ && bit(ebx7, 17) /* DQ */ && bit(ebx7, 28) /* CD */ &&
                  bit(ebx7, 30) /* BW */ && bit(ebx7, 31) /* VL */;
  c.avx2 = v3;
  c.avx512 = v4;
  c.vpopcntdq = v4 && bit(ecx7, 14);
  return c;
}

std::mutex g_choose_mutex;
// Set only after a successful choice, so a refused setting leaves a later call free to choose.
bool g_chosen = false;

}  // namespace

const Cpu& cpu() {
  // A function-local static, so detect runs once, on the first call, even when several threads
  // call at the same time.
  static const Cpu c = detect();
  return c;
}

Level best_level() { return cpu().avx512 ? kAvx512 : (cpu().avx2 ? kAvx2 : kBaseline); }

const char* level_name(Level l) {
  switch (l) {
    case kAvx512:
      return "avx512";
    case kAvx2:
      return "avx2";
    default:
      return "baseline";
  }
}

std::string choose() {
#if defined(TOLVEX_SINGLE_MARCH)
  return {};  // one set only: TOLVEX_ISA has nothing to choose from
#else
  std::lock_guard<std::mutex> lock(g_choose_mutex);
  if (g_chosen) return {};
  const Level best = best_level();
  Level want = best;
  const char* env = std::getenv("TOLVEX_ISA");
  if (env && *env) {
    const std::string v(env);
    if (v == "baseline") want = kBaseline;
    else if (v == "avx2") want = kAvx2;
    else if (v == "avx512") want = kAvx512;
    else return "TOLVEX_ISA must be one of baseline, avx2, avx512 (or unset), not '" + v + "'";
    // Levels compare as integers, from baseline 0 to avx512 2, so the setting may only lower the
    // level.
    if (want > best)
      return "TOLVEX_ISA=" + v + " asks for kernels this machine cannot run (its processor and operating system support " +
             level_name(best) + " at most)";
  }
  g_level.store(want, std::memory_order_relaxed);
  // For example, TOLVEX_ISA=avx512 on a processor without VPOPCNTDQ gives g_level avx512 but
  // g_level_vpopcntdq avx2.
  g_level_vpopcntdq.store(want == kAvx512 && !cpu().vpopcntdq ? kAvx2 : want, std::memory_order_relaxed);
  g_chosen = true;
  return {};
#endif
}

}  // namespace tolvex::isa
