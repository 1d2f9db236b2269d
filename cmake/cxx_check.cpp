// What the module's code asks of a C++ compiler and its standard library beyond the C++20 switch,
// one use of each: scripts/find_cxx.sh compiles and links it to choose a compiler, CMakeLists.txt to
// stop early with a clear message. GCC 12 and later pass; GCC 11 lacks __builtin_shufflevector, GCC 10
// (libstdc++ 10) std::make_unique_for_overwrite and floating-point std::to_chars.
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <memory>
#include <span>

typedef float f32x8 __attribute__((vector_size(32)));

template <class T>
constexpr bool has_size = requires(const T& t) { t.size(); };

static constinit std::atomic<std::uint32_t> counter{0};

int main() {
  auto text = std::make_unique_for_overwrite<char[]>(32);
  const auto written = std::to_chars(text.get(), text.get() + 32, 1.5, std::chars_format::scientific);
  double back = 0;
  std::from_chars(text.get(), written.ptr, back);

  f32x8 a{}, b{};
  const f32x8 mixed = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);

  std::uint32_t word = 6;
  std::atomic_ref<std::uint32_t>(word).fetch_add(1, std::memory_order_relaxed);
  const std::span<const std::uint32_t> words(&word, 1);
  if constexpr (has_size<std::span<const std::uint32_t>>) counter.fetch_add(std::popcount(words[0]));
  return int(mixed[0]) + int(back) - 1 + int(counter.load() != 3) + std::countr_zero(std::bit_ceil(4u)) - 2;
}
