#include "embed/nn_descent/nn_descent.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>
#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "runtime/xorshift.hpp"
#include "embed/nn_descent/distance.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"

namespace tolvex::nn_descent {
TOLVEX_KERNELS {
namespace {

using neigh::SumOrder;

// An allocator whose resize leaves new elements uninitialised. The graph's large buffers (the heaps,
// the lists and their inversions, the grouped offers: hundreds of megabytes for 300,000 points of 60
// neighbours) are written in full by the pool's loops before anything reads them; zero-filled by
// resize, they were first touched by the calling thread alone, with no check between, and Ctrl-C
// waited for seconds.
template <class T>
struct Uninit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uninit<U>;
  };
  Uninit() = default;
  template <class U>
  Uninit(const Uninit<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using Buffer = std::vector<T, Uninit<T>>;

struct Entry {
  float dist;
  std::uint32_t id;
};

struct Update {
  std::uint32_t target;
  float dist;
  std::uint32_t candidate;
};

// Whether one of the first `size` entries has neighbour c.
inline bool contains(const Entry* e, std::uint32_t size, std::uint32_t c) {
#if defined(__AVX512F__)
  static_assert(sizeof(Entry) == 8 && offsetof(Entry, id) == 4);
  const __m512i key = _mm512_set1_epi32(static_cast<int>(c));
  for (std::uint32_t i = 0; i < size; i += 8) {
    // the ids are the odd 32-bit lanes; masked lanes are neither read nor compared
    const std::uint32_t m = std::min<std::uint32_t>(8, size - i);
    const __mmask16 ids = static_cast<__mmask16>(((1u << (2 * m)) - 1) & 0xAAAAu);
    const __m512i v = _mm512_maskz_loadu_epi32(ids, e + i);
    if (_mm512_mask_cmpeq_epi32_mask(ids, v, key)) return true;
  }
  return false;
#else
  for (std::uint32_t i = 0; i < size; ++i)
    if (e[i].id == c) return true;
  return false;
#endif
}

// Every point's bounded max-heap on distance, k slots each in one flat array. The array order of a
// heap decides the order of equal distances in the result, so the sift rules are fixed: a NaN
// distance never wins a comparison and therefore never moves.
class Heaps {
 public:
  Heaps(std::size_t n, std::size_t k)
      : k_(k), entries_(checked_mul(n, k)), fresh_(n * k), size_(n, 0),
        bound_(n, std::numeric_limits<float>::quiet_NaN()) {}

  std::size_t k() const { return k_; }
  std::uint32_t size(std::size_t a) const { return size_[a]; }
  const Entry* entries(std::size_t a) const { return entries_.data() + a * k_; }
  std::uint8_t* fresh(std::size_t a) { return fresh_.data() + a * k_; }
  bool full(std::size_t a) const { return size_[a] == k_; }
  float top(std::size_t a) const { return entries_[a * k_].dist; }
  // The largest distance of a full heap, NaN while it has room: an offer s is refused for sure when
  // s >= bound. Kept beside the heaps so the joins read one compact array.
  float bound(std::size_t a) const { return bound_[a]; }

  void prefetch(std::size_t a) const {
    __builtin_prefetch(bound_.data() + a);
    prefetch_entries(a);
  }
  void prefetch_entries(std::size_t a) const {
    const char* p = reinterpret_cast<const char*>(entries_.data() + a * k_);
    const std::size_t bytes = std::min<std::size_t>(k_ * sizeof(Entry), 256);
    for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o);
  }

  bool push(std::size_t a, std::uint32_t c, float s) {
    if (k_ == 0) return false;
    Entry* e = entries_.data() + a * k_;
    std::uint8_t* f = fresh_.data() + a * k_;
    std::uint32_t& size = size_[a];
    if (s >= bound_[a]) return false;  // NaN while the heap has room
    if (contains(e, size, c)) return false;
    if (size == k_) {
      e[0] = {s, c};
      f[0] = 1;
      std::size_t i = 0;
      for (;;) {
        const std::size_t l = 2 * i + 1, r = l + 1;
        std::size_t pick = i;
        if (l < size && e[l].dist > e[pick].dist) pick = l;
        if (r < size && e[r].dist > e[pick].dist) pick = r;
        if (pick == i) break;
        std::swap(e[i], e[pick]);
        std::swap(f[i], f[pick]);
        i = pick;
      }
    } else {
      std::size_t i = size++;
      e[i] = {s, c};
      f[i] = 1;
      while (i > 0) {
        const std::size_t p = (i - 1) / 2;
        if (!(e[i].dist > e[p].dist)) break;
        std::swap(e[i], e[p]);
        std::swap(f[i], f[p]);
        i = p;
      }
    }
    if (size == k_) bound_[a] = e[0].dist;
    return true;
  }

 private:
  std::size_t k_;
  Buffer<Entry> entries_;  // a heap's slots past its size are never read
  Buffer<std::uint8_t> fresh_;
  std::vector<std::uint32_t> size_;
  std::vector<float> bound_;
};

// The four per-point id lists of one iteration, each as offsets + ids, each list sorted ascending.
struct Lists {
  std::vector<std::size_t> off[4];
  Buffer<std::uint32_t> ids[4];
  enum { NewFwd, OldFwd, NewRev, OldRev };
  std::span<const std::uint32_t> row(int which, std::size_t a) const {
    return {ids[which].data() + off[which][a], off[which][a + 1] - off[which][a]};
  }

  // scratch of the inversion
  struct Edge {
    std::uint32_t target, source;
  };
  Buffer<Edge> edges[2];                  // new, old: grouped by (target range, source chunk)
  std::vector<std::size_t> bucket;        // [(chunk * ranges + range) * 2 + old]
  std::vector<std::size_t> range_start[2];
};

// Splits every heap into its new and old entries (clearing the new flags) and inverts both relations,
// without atomics: the entries are first bucketed by (target range, source chunk), then every target
// range builds its reverse lists from its buckets in source order, so they come out sorted.
void build_lists(Heaps& heaps, std::size_t n, Lists& L) {
  constexpr std::size_t parts = 64;
  const std::size_t chunk = (n + parts - 1) / parts;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  unsigned shift = 0;
  while ((static_cast<std::uint64_t>(parts) << shift) < n) ++shift;
  const std::size_t ranges = ((n - 1) >> shift) + 1;

  for (int w = 0; w < 4; ++w) L.off[w].resize(n + 1);
  L.bucket.assign(chunks * ranges * 2, 0);
  // a chunk is n / 64 points of up to k entries each, a range's edges up to n k: both are metered
  const std::size_t k = heaps.k();
  pool::for_each_index(chunks, [&](std::size_t c) {
    std::size_t* bucket = L.bucket.data() + c * ranges * 2;
    cancel::Meter meter;
    for (std::size_t a = c * chunk, e = std::min(n, a + chunk); a < e; ++a) {
      meter.add(k + 1);
      const Entry* en = heaps.entries(a);
      const std::uint8_t* f = heaps.fresh(a);
      std::size_t fresh = 0;
      for (std::uint32_t i = 0; i < heaps.size(a); ++i) {
        fresh += f[i] != 0;
        ++bucket[(en[i].id >> shift) * 2 + (f[i] == 0)];
      }
      L.off[Lists::NewFwd][a + 1] = fresh;
      L.off[Lists::OldFwd][a + 1] = heaps.size(a) - fresh;
    }
  });
  for (int w : {Lists::NewFwd, Lists::OldFwd}) {
    L.off[w][0] = 0;
    for (std::size_t a = 0; a < n; ++a) L.off[w][a + 1] += L.off[w][a];
    L.ids[w].resize(L.off[w][n]);
  }
  // bucket counts -> bucket starts, in (range, chunk) order for each flag
  for (int old = 0; old < 2; ++old) {
    L.range_start[old].resize(ranges + 1);
    std::size_t total = 0;
    for (std::size_t r = 0; r < ranges; ++r) {
      L.range_start[old][r] = total;
      for (std::size_t c = 0; c < chunks; ++c) {
        std::size_t& b = L.bucket[(c * ranges + r) * 2 + old];
        const std::size_t cnt = b;
        b = total;
        total += cnt;
      }
    }
    L.range_start[old][ranges] = total;
    L.edges[old].resize(total);
    L.ids[Lists::NewRev + old].resize(total);
    L.off[Lists::NewRev + old][n] = total;
  }
  pool::for_each_index(chunks, [&](std::size_t c) {
    std::size_t* cur = L.bucket.data() + c * ranges * 2;
    cancel::Meter meter;
    for (std::size_t a = c * chunk, e = std::min(n, a + chunk); a < e; ++a) {
      meter.add(4 * k + 1);  // two passes over the entries, their sort and the edges
      const Entry* en = heaps.entries(a);
      std::uint8_t* f = heaps.fresh(a);
      for (int old = 0; old < 2; ++old) {
        std::uint32_t* out = L.ids[Lists::NewFwd + old].data() + L.off[Lists::NewFwd + old][a];
        std::size_t m = 0;
        for (std::uint32_t i = 0; i < heaps.size(a); ++i)
          if ((f[i] == 0) == (old == 1)) out[m++] = en[i].id;
        std::sort(out, out + m);
      }
      for (std::uint32_t i = 0; i < heaps.size(a); ++i) {
        const int old = f[i] == 0;
        f[i] = 0;
        const std::uint32_t v = en[i].id;
        L.edges[old][cur[(v >> shift) * 2 + old]++] = {v, static_cast<std::uint32_t>(a)};
      }
    }
  });
  pool::for_each_index(ranges, [&](std::size_t r) {
    const std::size_t lo = r << shift, hi = std::min(n, (r + 1) << shift);
    std::vector<std::size_t> pos(hi - lo);
    for (int old = 0; old < 2; ++old) {
      const Lists::Edge* seg = L.edges[old].data() + L.range_start[old][r];
      const std::size_t len = L.range_start[old][r + 1] - L.range_start[old][r];
      std::fill(pos.begin(), pos.end(), 0);
      cancel::in_blocks(len, cancel::Meter::kUnits, [&](std::size_t jb, std::size_t je) {
        for (std::size_t j = jb; j < je; ++j) ++pos[seg[j].target - lo];
      });
      std::size_t t = L.range_start[old][r];
      std::size_t* off = L.off[Lists::NewRev + old].data();
      for (std::size_t v = lo; v < hi; ++v) {
        off[v] = t;
        const std::size_t cnt = pos[v - lo];
        pos[v - lo] = t;
        t += cnt;
      }
      std::uint32_t* ids = L.ids[Lists::NewRev + old].data();
      cancel::in_blocks(len, cancel::Meter::kUnits, [&](std::size_t jb, std::size_t je) {
        for (std::size_t j = jb; j < je; ++j) ids[pos[seg[j].target - lo]++] = seg[j].source;
      });
    }
  });
}

// out = the sorted union of two sorted lists without repeats
void unite(std::span<const std::uint32_t> p, std::span<const std::uint32_t> q, std::vector<std::uint32_t>& out) {
  out.resize(p.size() + q.size());
  out.erase(std::set_union(p.begin(), p.end(), q.begin(), q.end(), out.begin()), out.end());
}

struct JoinContext {
  const float* points;
  std::size_t d;
  const Heaps& heaps;
  const Lists& lists;
  // Offers that the target's heap would refuse for sure are dropped here. While every distance is a
  // number, a full heap's largest distance only decreases as heaps are updated, so an offer at or
  // above it now is refused later as well. And an offer of a candidate the target already holds is
  // refused later too: the entry holds this very distance s, and once it is pushed out (only ever
  // from the top of a full heap) the heap's largest distance is at most s. NaN breaks both
  // arguments, hence the switch.
  bool drop_refused;

  bool holds(std::uint32_t target, std::uint32_t candidate) const {
    return drop_refused && contains(heaps.entries(target), heaps.size(target), candidate);
  }
};

// Per-task scratch of the joins, reused from point to point.
struct JoinScratch {
  std::vector<std::uint32_t> x, y, old;
  std::vector<float> lim_y;  // bound of each y, padded to whole tiles
  std::vector<float> ds;     // ds[i * stride + j]: distance between x[i] and y[j]
  std::vector<float> tile_buf;
  std::vector<float> zero_row;
};

// Distances between x[i .. i + R - 1] and the tile holding y[g .. g + m - 1], into their rows of ds.
template <std::size_t R>
void measure(const JoinContext& cx, std::uint32_t a, JoinScratch& sc, const float* tile, std::size_t g,
             std::size_t m, std::size_t i, std::size_t stride) {
  const float* q[R];
  float lim_q[R];
  std::uint32_t skip[R];
  float* out[R];
#if defined(__AVX512F__)
  const std::uint32_t present = (1u << m) - 1;
  const __m512i ys = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(present), sc.y.data() + g);
  const std::uint32_t not_a = _mm512_mask_cmpneq_epu32_mask(static_cast<__mmask16>(present), ys, _mm512_set1_epi32(a));
#endif
  for (std::size_t r = 0; r < R; ++r) {
    const std::uint32_t u = sc.x[i + r];
    q[r] = cx.points + static_cast<std::size_t>(u) * cx.d;
    lim_q[r] = cx.drop_refused ? cx.heaps.bound(u) : std::numeric_limits<float>::quiet_NaN();
    // lanes that yield no offer for u: v <= u, v = a, or past the end of y
#if defined(__AVX512F__)
    skip[r] = ~static_cast<std::uint32_t>(_mm512_mask_cmpgt_epu32_mask(static_cast<__mmask16>(not_a), ys,
                                                                       _mm512_set1_epi32(u))) & 0xFFFFu;
#else
    skip[r] = 0;
    for (std::size_t j = 0; j < neigh::kTileRows; ++j)
      skip[r] |= static_cast<std::uint32_t>(j >= m || sc.y[g + j] <= u || sc.y[g + j] == a) << j;
#endif
    out[r] = sc.ds.data() + (i + r) * stride + g;
  }
  neigh::sqdist_tile<R>(q, tile, cx.d, cx.drop_refused, lim_q, sc.lim_y.data() + g, skip, out);
}

// The local join of point a: every new neighbour u (forward or reverse) meets every neighbour v > u,
// new or old; each pair yields the offers (u, s, v) then (v, s, u).
//
// The distances are measured first, the neighbours y in tiles of sixteen rows against every x that
// meets some of them, then the offers are written in the order above. An offer that both sides would
// refuse for sure is never written, so its distance may stop at a partial sum already at or above both
// bounds (see sqdist_tile).
//
// One point's join grows with its lists: with k close to n it meets nearly every pair of points. Its
// steps are metered (a tile of x rows against sixteen y, a row's offers), so that it stops part-way.
void local_join(const JoinContext& cx, std::uint32_t a, std::vector<Update>& out, JoinScratch& sc) {
  constexpr std::size_t T = neigh::kTileRows;
  const Lists& L = cx.lists;
  auto& x = sc.x;
  auto& y = sc.y;
  unite(L.row(Lists::NewFwd, a), L.row(Lists::NewRev, a), x);
  if (x.empty()) return;
  unite(L.row(Lists::OldFwd, a), L.row(Lists::OldRev, a), sc.old);
  unite(x, sc.old, y);

  const std::size_t nx = x.size(), ny = y.size(), d = cx.d;
  cancel::Meter meter;
  meter.add(nx + ny);
  const std::size_t stride = (ny + T - 1) / T * T;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  sc.lim_y.assign(stride, nan);
  if (cx.drop_refused)
    for (std::size_t j = 0; j < ny; ++j) {
      sc.lim_y[j] = cx.heaps.bound(y[j]);
      cx.heaps.prefetch_entries(y[j]);  // read by the duplicate tests below
    }
  sc.ds.resize(checked_mul(nx, stride));
  if (sc.zero_row.size() < d) sc.zero_row.assign(d, 0.0f);
  sc.tile_buf.resize(T * d + T);
  float* tile = sc.tile_buf.data();
  while (reinterpret_cast<std::uintptr_t>(tile) % 64 != 0) ++tile;

  for (std::size_t g = 0; g < stride; g += T) {
    const std::size_t m = std::min(T, ny - g);
    // only the x below the tile's largest id meet any of its rows
    const std::size_t cnt = std::lower_bound(x.begin(), x.end(), y[g + m - 1]) - x.begin();
    if (cnt == 0) continue;
    const float* rows[T];
    for (std::size_t j = 0; j < T; ++j)
      rows[j] = j < m ? cx.points + static_cast<std::size_t>(y[g + j]) * d : sc.zero_row.data();
    neigh::fill_tile(rows, d, tile);
    // the x meet the tile four at a time, then one at a time; the meter counts runs of rows that
    // measure about its units (all of them, unless d is large)
    const std::size_t per_row = T * d + 1, run = std::max<std::size_t>(4, cancel::Meter::kUnits / per_row / 4 * 4);
    std::size_t i = 0;
    while (i + 4 <= cnt) {
      const std::size_t i0 = i, i1 = std::min(cnt / 4 * 4, i0 + run);
      for (; i < i1; i += 4) measure<4>(cx, a, sc, tile, g, m, i, stride);
      meter.add((i1 - i0) * per_row);
    }
    for (; i < cnt; ++i) measure<1>(cx, a, sc, tile, g, m, i, stride);
    meter.add((cnt - cnt / 4 * 4) * per_row + T * d);
  }

  // a row's offers: a bound test for each neighbour, and for the offers kept a duplicate test over
  // the target's list of up to k
  const std::size_t per_offer = 1 + (cx.drop_refused ? cx.heaps.k() / 8 : 0);

  for (std::size_t i = 0; i < nx; ++i) {
    const std::uint32_t u = x[i];
    if (u == a) continue;
    const float* ds = sc.ds.data() + i * stride;
    const std::size_t j0 = std::upper_bound(y.begin(), y.end(), u) - y.begin();
    meter.add((ny - j0) * per_offer + 1);
    const float lim_u = cx.drop_refused ? cx.heaps.bound(u) : nan;
    // sixteen neighbours at a time: most offers fail the bound test, which is done for all at once
    for (std::size_t g = j0 / T * T; g < ny; g += T) {
      const std::size_t lo = std::max(g, j0) - g, hi = std::min(T, ny - g);
      const std::uint32_t lanes = ((1u << hi) - 1) & ~((1u << lo) - 1);
      std::uint32_t keep_u = 0, keep_v = 0;  // !(s >= bound), so a NaN bound keeps the offer
#if defined(__AVX512F__)
      const __m512 s16 = _mm512_loadu_ps(ds + g);
      keep_u = ~_mm512_cmp_ps_mask(s16, _mm512_set1_ps(lim_u), _CMP_GE_OQ) & lanes;
      keep_v = ~_mm512_cmp_ps_mask(s16, _mm512_loadu_ps(sc.lim_y.data() + g), _CMP_GE_OQ) & lanes;
#else
      (void)lanes;  // the scalar test walks [lo, hi) itself
      for (std::size_t j = lo; j < hi; ++j) {
        keep_u |= static_cast<std::uint32_t>(!(ds[g + j] >= lim_u)) << j;
        keep_v |= static_cast<std::uint32_t>(!(ds[g + j] >= sc.lim_y[g + j])) << j;
      }
#endif
      for (std::uint32_t left = keep_u | keep_v; left != 0; left &= left - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(left));
        const std::uint32_t v = y[g + j];
        if (v == a) continue;
        const float s = ds[g + j];
        if ((keep_u >> j & 1) && !cx.holds(u, v)) out.push_back({u, s, v});
        if ((keep_v >> j & 1) && !cx.holds(v, u)) out.push_back({v, s, u});
      }
    }
  }
}

bool all_finite(const float* p, std::size_t len) {
  std::atomic<bool> ok{true};
  pool::for_ranges(len, 1 << 16, [&](std::size_t b, std::size_t e) {
    bool local = true;
    for (std::size_t i = b; i < e; ++i) local &= std::isfinite(p[i]);
    if (!local) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

// Points joined between two apply steps; only bounds the memory of the pending offers.
constexpr std::size_t kJoinBlock = 2048;
// Offers are applied in parallel over this many ranges of target ids. Each range takes its offers in
// the order of the sequential apply (joining point, then emission), so every heap sees the same
// sequence of pushes as it would on one thread.
constexpr std::size_t kApplyRanges = 32;
// How far ahead the apply loop fetches the heap of a coming offer.
constexpr std::size_t kLookahead = 8;

// The offers of one block of joining points, regrouped by target range: range r's offers lie
// contiguous, joining point by joining point, each point's in emission order.
class BlockOffers {
 public:
  explicit BlockOffers(std::size_t n) {
    // ranges of 2^shift_ ids, at most kApplyRanges of them
    while ((static_cast<std::uint64_t>(kApplyRanges) << shift_) < n) ++shift_;
  }

  // Joins points b .. b + m - 1 in parallel and groups their offers by target range.
  void join(const JoinContext& cx, std::size_t b, std::size_t m) {
    constexpr std::size_t R = kApplyRanges;
    emitted_.resize(m);
    count_.assign(R * m, 0);
    pool::for_each_chunk(m, 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
      JoinScratch sc;
      cancel::Meter meter;
      for (std::size_t i = lo; i < hi; ++i) {
        auto& em = emitted_[i];
        em.clear();
        local_join(cx, static_cast<std::uint32_t>(b + i), em, sc);
        std::size_t* cnt = count_.data() + i * R;
        for (const Update& u : em) ++cnt[range(u)];
        meter.add(em.size() + 1);
      }
    });
    // exclusive prefix sums in range-major order: count_ becomes each group's start
    std::size_t total = 0;
    for (std::size_t r = 0; r < R; ++r) {
      range_start_[r] = total;
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t c = count_[i * R + r];
        count_[i * R + r] = total;
        total += c;
      }
    }
    range_start_[R] = total;
    grouped_.resize(total);
    pool::for_each_chunk(m, 64, [&](std::size_t, std::size_t lo, std::size_t hi) {
      cancel::Meter meter;
      for (std::size_t i = lo; i < hi; ++i) {
        std::size_t* cur = count_.data() + i * R;
        for (const Update& u : emitted_[i]) grouped_[cur[range(u)]++] = u;
        meter.add(emitted_[i].size() + 1);
      }
    });
  }

  // Pushes every offer into its target's heap, the ranges in parallel; returns the accepted count.
  // A range's offers (with k close to n, hundreds of millions) go in blocks with a check between:
  // an offer costs at most a duplicate test over k entries.
  std::uint64_t apply(Heaps& heaps) const {
    std::uint64_t accepted[kApplyRanges];
    const std::size_t block = cancel::block_for(1 + heaps.k() / 8);
    pool::for_each_index(kApplyRanges, [&](std::size_t r) {
      std::uint64_t c = 0;
      const std::size_t e = range_start_[r + 1];
      cancel::in_blocks(e - range_start_[r], block, [&](std::size_t jb, std::size_t je) {
        for (std::size_t j = range_start_[r] + jb, je_abs = range_start_[r] + je; j < je_abs; ++j) {
          if (j + kLookahead < e) heaps.prefetch(grouped_[j + kLookahead].target);
          const Update& u = grouped_[j];
          c += heaps.push(u.target, u.candidate, u.dist);
        }
      });
      accepted[r] = c;
    });
    std::uint64_t c = 0;
    for (std::uint64_t a : accepted) c += a;
    return c;
  }

 private:
  std::size_t range(const Update& u) const { return u.target >> shift_; }

  unsigned shift_ = 0;
  std::vector<std::vector<Update>> emitted_;  // per joining point
  std::vector<std::size_t> count_;            // [point * kApplyRanges + range]
  std::size_t range_start_[kApplyRanges + 1] = {};
  Buffer<Update> grouped_;
};

}  // namespace

std::uint64_t saturating_u64(float t) {
  if (!(t > 0.0f)) return 0;
  if (t >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

std::uint64_t update_threshold(float delta, std::size_t n, std::size_t k) {
  return saturating_u64((delta * static_cast<float>(n)) * static_cast<float>(k));
}

KnnGraph nn_descent_graph(const float* points, std::size_t n, std::size_t d, std::size_t k, float delta,
                          std::uint64_t max_iters, std::uint64_t seed) {
  if (n > kMissing) raise_overflow_error("too many points for 32-bit neighbour ids");
  KnnGraph g;
  const std::size_t nk = checked_mul(n, k);
  if (n == 0) return g;
  // the heaps (an entry and a flag per slot) and the graph returned
  ensure_fits(nk, sizeof(std::uint32_t) + sizeof(float) + 1 + sizeof(std::uint32_t) + sizeof(float),
              "NN-descent neighbour lists");
  Heaps heaps(n, k);

  auto row = [&](std::size_t i) { return points + i * d; };

  // random initial neighbours, one generator per point
  const std::size_t draws = checked_mul(k, 10);
  pool::for_ranges(n, 64, [&](std::size_t b, std::size_t e) {
    cancel::Meter meter;  // a point draws up to 10 k others
    for (std::size_t a = b; a < e; ++a) {
      std::uint64_t s0 = static_cast<std::uint64_t>(a) * 0x5851f42d4c957f2dULL + seed;
      XorShift64 rng(s0 == 0 ? 0xdeadbeefcafe1234ULL : s0);
      // draws are taken eight others at a time and measured together; those left over once the heap
      // is full are dropped, so the pushes are exactly those of one draw at a time
      for (std::size_t t = 0; t < draws && !heaps.full(a);) {
        std::uint32_t ids[8];
        float ds[8];
        std::size_t m = 0;
        for (; m < 8 && t < draws; ++t) {
          const std::uint64_t o = rng.next() % n;
          if (o != a) ids[m++] = static_cast<std::uint32_t>(o);
        }
        neigh::sqdist_many<SumOrder::Blocked>(row(a), points, d, ids, m, ds);
        for (std::size_t j = 0; j < m && !heaps.full(a); ++j) heaps.push(a, ids[j], ds[j]);
        meter.add(m * d + heaps.size(a) + 8);
      }
    }
  });

  const std::uint64_t threshold = update_threshold(delta, n, k);
  Lists lists;
  const JoinContext cx{points, d, heaps, lists, all_finite(points, checked_mul(n, d))};
  BlockOffers offers(n);
  for (std::uint64_t it = 0; it < max_iters; ++it) {
    build_lists(heaps, n, lists);
    std::uint64_t c = 0;
    for (std::size_t b = 0; b < n; b += kJoinBlock) {
      offers.join(cx, b, std::min(n - b, kJoinBlock));
      c += offers.apply(heaps);
    }
    if (c <= threshold) break;
  }

  g.indices.resize(nk);
  g.distances.resize(nk);
  pool::for_ranges(n, 256, [&](std::size_t b, std::size_t e) {
    std::vector<Entry> tmp;
    for (std::size_t a = b; a < e; ++a) {
      const Entry* src = heaps.entries(a);
      const std::size_t m = heaps.size(a);
      tmp.assign(src, src + m);
      if (m >= 2)
        for (const Entry& x : tmp)
          if (std::isnan(x.dist)) panic("neighbour distances cannot be ordered: a distance is NaN");
      std::stable_sort(tmp.begin(), tmp.end(), [](const Entry& p, const Entry& q) { return p.dist < q.dist; });
      std::uint32_t* oi = g.indices.data() + a * k;
      float* od = g.distances.data() + a * k;
      for (std::size_t j = 0; j < m; ++j) {
        oi[j] = tmp[j].id;
        od[j] = tmp[j].dist;
      }
      for (std::size_t j = m; j < k; ++j) {
        oi[j] = kMissing;
        od[j] = std::numeric_limits<float>::infinity();
      }
    }
  });
  return g;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::nn_descent
