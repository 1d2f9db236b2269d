// Kernel sets. The portable build compiles all code for x86-64-v2 and the hot kernel families a
// second and third time, for AVX2+FMA (x86-64-v3) and for AVX-512 (x86-64-v4); one set is chosen
// once, when the module is imported, from what the CPU and the operating system support (CPUID and
// XGETBV) and from the environment variable TOLVEX_ISA (baseline, avx2 or avx512; never above what
// the machine supports). A build for one -march (TOLVEX_MARCH=native) compiles each family once.
//
// A kernel family's header declares its functions inside `TOLVEX_KERNELS { ... }`, and its sources
// define them inside the same block. In a variant's translation unit the block is the inline
// namespace of that variant (isa_baseline, isa_avx2, isa_avx512), so the calls a kernel makes to
// other kernels stay within its own set; everywhere else it is isa_generic, whose functions are the
// dispatch stubs (portable build) or the kernels themselves (single -march build).
#pragma once
#include <atomic>
#include <string>

#if defined(TOLVEX_ISA_VARIANT)
#define TOLVEX_KERNELS inline namespace TOLVEX_ISA_VARIANT
#else
#define TOLVEX_KERNELS inline namespace isa_generic
#endif

namespace tolvex::isa {

enum Level : int { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

struct Cpu {
  bool avx2 = false;       // x86-64-v3: AVX, AVX2, FMA, BMI1, BMI2, LZCNT, MOVBE, F16C, OS-saved YMM state
  bool avx512 = false;     // x86-64-v4: AVX-512 F, BW, CD, DQ, VL, OS-saved opmask and ZMM state
  bool vpopcntdq = false;  // AVX-512 VPOPCNTDQ on top of avx512
};
// What the processor and the operating system support (read once).
const Cpu& cpu();
Level best_level();
const char* level_name(Level l);

// Chooses the kernel set from the CPU and TOLVEX_ISA. Called when the module is imported; the first
// call decides. Returns an empty string, or why the setting is refused (then nothing is chosen).
std::string choose();

// The chosen level, and the same for families whose AVX-512 variant also uses VPOPCNTDQ (it steps
// down to AVX2 on processors without it). Both stay at baseline until choose() succeeds.
extern std::atomic<int> g_level, g_level_vpopcntdq;
inline Level active() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

template <class F>
inline F pick(F baseline, F avx2, F avx512, bool need_vpopcntdq = false) {
  const int l = (need_vpopcntdq ? g_level_vpopcntdq : g_level).load(std::memory_order_relaxed);
  return l == kAvx512 ? avx512 : (l == kAvx2 ? avx2 : baseline);
}

}  // namespace tolvex::isa

// A dispatch stub, written in the family's namespace: declares `ret name params` in each variant's
// namespace and defines it in isa_generic, forwarding `args` to the variant of the chosen set.
// The static_assert requires the header to declare exactly this signature (the cast names one function
// of that type or does not compile; it is not evaluated, which a sanitizer build could not do at
// compile time).
#define TOLVEX_DISPATCH_IMPL(ret, name, params, args, vpopcnt)                                                 \
  static_assert(sizeof(static_cast<ret(*) params>(&isa_generic::name)) != 0,                                   \
                "no kernel " #name " of this type");                                                           \
  namespace isa_baseline {                                                                                     \
  ret name params;                                                                                             \
  }                                                                                                            \
  namespace isa_avx2 {                                                                                         \
  ret name params;                                                                                             \
  }                                                                                                            \
  namespace isa_avx512 {                                                                                       \
  ret name params;                                                                                             \
  }                                                                                                            \
  inline namespace isa_generic {                                                                               \
  ret name params {                                                                                            \
    using Fn = ret(*) params;                                                                                  \
    return ::tolvex::isa::pick<Fn>(isa_baseline::name, isa_avx2::name, isa_avx512::name, vpopcnt) args;       \
  }                                                                                                            \
  }
#define TOLVEX_DISPATCH(ret, name, params, args) TOLVEX_DISPATCH_IMPL(ret, name, params, args, false)
// For a family whose AVX-512 variant also uses VPOPCNTDQ.
#define TOLVEX_DISPATCH_VPOPCNT(ret, name, params, args) TOLVEX_DISPATCH_IMPL(ret, name, params, args, true)
