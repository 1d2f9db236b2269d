// The bitset kernels of the chosen kernel set (the AVX-512 one needs VPOPCNTDQ).
#include "mining/eclat/tidbitset.hpp"
#include "runtime/isa.hpp"

namespace tolvex::eclat {

TOLVEX_DISPATCH_VPOPCNT(std::uint64_t, intersect_bounded,
                        (const TidBitset& a, const TidBitset& b, TidBitset& dst, std::uint64_t min_count),
                        (a, b, dst, min_count))
TOLVEX_DISPATCH_VPOPCNT(std::uint64_t, intersect_bounded,
                        (const TidBitset& a, std::uint64_t a_support, const TidBitset& b, std::uint64_t b_support,
                         TidBitset& dst, std::uint64_t min_count),
                        (a, a_support, b, b_support, dst, min_count))
TOLVEX_DISPATCH_VPOPCNT(std::uint64_t, count_blocks, (const Block* p, std::size_t n), (p, n))

}  // namespace tolvex::eclat
