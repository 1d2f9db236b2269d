// The PaCMAP kernels of the chosen kernel set.
#include "embed/pacmap/pacmap.hpp"
#include "runtime/isa.hpp"

namespace tolvex::pacmap {

TOLVEX_DISPATCH(std::vector<float>, pacmap_fit, (const float* x, std::size_t n, std::size_t d, const PacmapParams& p),
                (x, n, d, p))

}  // namespace tolvex::pacmap
