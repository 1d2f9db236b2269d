#include "embed/ann/ann.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "runtime/xorshift.hpp"
#include "embed/nn_descent/distance.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"

namespace tolvex::ann {
TOLVEX_KERNELS {
namespace {

using neigh::SumOrder;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

struct AnnTree {
  std::vector<AnnNode> nodes;
  std::vector<std::uint32_t> leaf_indices;
  std::uint32_t root = 0;
};

std::uint32_t next_node_id(const std::vector<AnnNode>& nodes) {
  if (nodes.size() >= kU32Max) raise_overflow_error("AnnIndex: too many tree nodes for 32-bit node ids");
  return static_cast<std::uint32_t>(nodes.size());
}

// Builds tree t. The recursion of the build (split a slice, then its left part, then its right
// part, every step drawing from the one generator of the tree) runs on an explicit stack, since an
// unbalanced tree can be as deep as it has points; popping the left part first keeps the pre-order
// numbering and the order of the draws.
AnnTree build_tree(const float* data, std::size_t n, std::size_t dim, std::uint64_t leaf_size, std::uint64_t seed,
                   std::uint64_t t) {
  AnnTree tree;
  std::uint64_t s0 = seed + t;
  XorShift64 rng(s0 == 0 ? 1 : s0);
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>(i);
  std::vector<float> da, db;  // distances of a slice's points to pivots A and B, moved with the ids

  struct Task {
    std::size_t begin, end;
    std::uint32_t parent;
    bool right;
    bool has_parent;
  };
  std::vector<Task> stack{{0, n, 0, false, false}};
  while (!stack.empty()) {
    cancel_point();
    const Task task = stack.back();
    stack.pop_back();
    std::uint32_t* s = ids.data() + task.begin;
    const std::size_t c = task.end - task.begin;
    const std::uint32_t id = next_node_id(tree.nodes);
    if (task.has_parent) {
      AnnNode& p = tree.nodes[task.parent];
      (task.right ? p.right : p.left) = id;
    }
    bool split = false;
    std::uint32_t pa = 0, pb = 0;
    float q = 0.0f;
    std::size_t m = 0;
    if (c > leaf_size) {
      const std::size_t i = rng.next() % c;
      std::size_t j = rng.next() % c;
      for (int redraw = 0; redraw < 5 && j == i; ++redraw) j = rng.next() % c;
      pa = s[i];
      pb = s[j];
      if (dim > 0) {
        const float* ra = data + static_cast<std::size_t>(pa) * dim;
        const float* rb = data + static_cast<std::size_t>(pb) * dim;
        q = neigh::sqdist_sequential(ra, rb, dim);
        // a single point never splits (with a non-finite coordinate its pivot distance to itself
        // is NaN, not 0, and the cut below would put it alone on one side again)
        split = !(q == 0.0f) && c > 1;
        if (split) {
          da.resize(c);
          db.resize(c);
          // the slice's distances (the root's: every point) in blocks that keep the groups of eight,
          // with a check between
          const std::size_t block = std::max<std::size_t>(8, cancel::block_for(2 * dim + 1) / 8 * 8);
          cancel::in_blocks(c, block, [&](std::size_t b, std::size_t e) {
            neigh::sqdist_many<SumOrder::Sequential>(ra, data, dim, s + b, e - b, da.data() + b);
            neigh::sqdist_many<SumOrder::Sequential>(rb, data, dim, s + b, e - b, db.data() + b);
          });
          std::size_t p = 0, r = c;
          bool tie = false;
          auto to_right = [&] {
            --r;
            std::swap(s[p], s[r]);
            std::swap(da[p], da[r]);
            std::swap(db[p], db[r]);
          };
          while (p < r) {
            const float a = da[p], b = db[p];
            if (a < b) {
              ++p;
            } else if (b < a) {
              to_right();
            } else if (!tie) {
              ++p;
              tie = true;
            } else {
              to_right();
              tie = false;
            }
          }
          m = (p == 0 || p == c) ? c / 2 : p;
        }
      }
    }
    if (split) {
      tree.nodes.push_back({AnnNode::Split, pa, pb, std::sqrt(q), 0, 0});
      stack.push_back({task.begin + m, task.end, id, true, true});
      stack.push_back({task.begin, task.begin + m, id, false, true});
    } else {
      const std::size_t start = tree.leaf_indices.size();
      tree.leaf_indices.insert(tree.leaf_indices.end(), s, s + c);
      tree.nodes.push_back({AnnNode::Leaf, static_cast<std::uint32_t>(start),
                            static_cast<std::uint32_t>(start + c), 0.0f, 0, 0});
    }
  }
  return tree;
}

// Binary heap in an array with the ordering `ahead` (the entry that leaves first is at position
// 0), with fixed sift rules so equal keys come out in a reproducible order: a pushed entry moves up
// past its parent unless the parent is ahead of it or equal; a pop moves the last entry from the
// root down to the bottom, at each step to the child that is ahead (the second one when they are
// equal, a lone last child too), and then up again.
template <class E, class NotAhead>
struct Heap {
  std::vector<E> v;
  NotAhead not_ahead;  // not_ahead(x, y): x is not ahead of y

  void sift_up(std::size_t i) {
    while (i > 0) {
      const std::size_t p = (i - 1) / 2;
      if (not_ahead(v[i], v[p])) break;
      std::swap(v[i], v[p]);
      i = p;
    }
  }
  void push(const E& e) {
    v.push_back(e);
    sift_up(v.size() - 1);
  }
  E pop() {
    E top = v.front();
    const E last = v.back();
    v.pop_back();
    if (!v.empty()) {
      const std::size_t end = v.size();
      std::size_t pos = 0, child = 1;
      while (child + 1 < end) {
        child += not_ahead(v[child], v[child + 1]) ? 1 : 0;
        v[pos] = v[child];
        pos = child;
        child = 2 * pos + 1;
      }
      if (child == end - 1) {
        v[pos] = v[child];
        pos = child;
      }
      v[pos] = last;
      sift_up(pos);
    }
    return top;
  }
};

struct QueueEntry {
  float priority;
  std::uint32_t node;
};
struct QueueOrder {  // smaller priority first
  bool operator()(const QueueEntry& x, const QueueEntry& y) const { return x.priority >= y.priority; }
};
struct Found {
  float dist;
  std::uint32_t id;
};
struct FoundOrder {  // larger squared distance first
  bool operator()(const Found& x, const Found& y) const { return x.dist <= y.dist; }
};

// Per-worker state of the queries, reused from one query row to the next: the queue, the candidate
// buffer, the neighbour heap, one stamp per point telling whether the point is already a candidate of
// the current row (stamp == generation), so duplicates are dropped as the leaves are read, and one
// per point telling whether its distance to the current row is already known (met as a pivot).
struct QueryScratch {
  Heap<QueueEntry, QueueOrder> queue;
  std::vector<std::uint32_t> candidates;  // a row lists each point at most once
  std::vector<float> dists;
  Heap<Found, FoundOrder> best;
  std::vector<std::uint32_t> stamp;
  std::vector<std::uint32_t> point_stamp;  // the distance of point i to the row is point_dist[i]
  std::vector<float> point_dist;
  std::uint32_t generation = 0;

  // Starts a new query row over n points. The per-point arrays exist only when `dense` (they cost
  // a pass over n points per worker, worth it only for a batch of queries), the distances only
  // when `memo` too; without them the candidate list grows as the leaves are read.
  void next_row(std::size_t n, bool dense, bool memo) {
    const std::size_t n_stamp = dense ? n : 0;
    const std::size_t n_memo = dense && memo ? n : 0;
    if (!dense) candidates.clear();
    if (stamp.size() != n_stamp || point_stamp.size() != n_memo) {
      stamp.assign(n_stamp, 0);
      if (dense) candidates.resize(n + 1);  // + 1: the leaf loop writes a slot before it knows the id is new
      point_stamp.assign(n_memo, 0);
      point_dist.resize(n_memo);
      generation = 0;
    }
    if (++generation == 0) {  // wrapped: old stamps could collide with the new generation
      std::fill(stamp.begin(), stamp.end(), 0u);
      std::fill(point_stamp.begin(), point_stamp.end(), 0u);
      generation = 1;
    }
  }
};

// Squared distances (each row summed in coordinate order) between q and sixteen rows, two groups of
// eight lanes whose sums run side by side. When `bounded` is set the sums may stop after any block
// of eight coordinates at which every lane has reached `limit`: such a lane then holds a partial sum
// at or above `limit` (partial sums of squares never decrease), which is all a caller testing
// "below limit" needs.
constexpr std::size_t kBatch = 16;

inline void sqdist16_bounded(const float* q, const float* const rows[kBatch], std::size_t d, bool bounded,
                             float limit, float out[kBatch]) {
#if defined(__AVX__)
  __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps();
  const __m256 lim = _mm256_set1_ps(limit);
  std::size_t k = 0;
  for (; k + 8 <= d; k += 8) {
    __m256 c0[8], c1[8];
    neigh::transpose8x8(rows, k, c0);
    neigh::transpose8x8(rows + 8, k, c1);
    for (int l = 0; l < 8; ++l) {
      const __m256 x = _mm256_set1_ps(q[k + l]);
      const __m256 u = _mm256_sub_ps(c0[l], x);
      const __m256 v = _mm256_sub_ps(c1[l], x);
      t0 = _mm256_add_ps(t0, _mm256_mul_ps(u, u));
      t1 = _mm256_add_ps(t1, _mm256_mul_ps(v, v));
    }
    if (bounded && (_mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(t0, lim, _CMP_GE_OQ),
                                                     _mm256_cmp_ps(t1, lim, _CMP_GE_OQ))) == 0xFF)) {
      _mm256_storeu_ps(out, t0);
      _mm256_storeu_ps(out + 8, t1);
      return;
    }
  }
  _mm256_storeu_ps(out, t0);
  _mm256_storeu_ps(out + 8, t1);
  for (; k < d; ++k) {
    for (std::size_t j = 0; j < kBatch; ++j) {
      const float t = rows[j][k] - q[k];
      out[j] += t * t;
    }
  }
#else
  (void)bounded, (void)limit;
  neigh::sqdist_x8<SumOrder::Sequential>(q, rows, d, out);
  neigh::sqdist_x8<SumOrder::Sequential>(q, rows + 8, d, out + 8);
#endif
}

// Writes the ids whose stamp equals `generation`, ascending, to out; returns their count.
std::size_t stamped_ids(const std::vector<std::uint32_t>& stamp, std::uint32_t generation, std::uint32_t* out) {
  const std::size_t n = stamp.size();
  std::size_t i = 0, c = 0;
#if defined(__AVX512F__)
  const __m512i gen = _mm512_set1_epi32(static_cast<int>(generation));
  const __m512i step = _mm512_set1_epi32(16);
  __m512i ids = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (; i + 16 <= n; i += 16) {
    const __mmask16 m =
        _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(static_cast<const void*>(stamp.data() + i)), gen);
    _mm512_mask_compressstoreu_epi32(out + c, m, ids);
    c += static_cast<std::size_t>(__builtin_popcount(m));
    ids = _mm512_add_epi32(ids, step);
  }
#endif
  for (; i < n; ++i) {
    out[c] = static_cast<std::uint32_t>(i);
    c += stamp[i] == generation ? 1 : 0;
  }
  return c;
}

// From this many coordinates on, a node's pivot distances are computed together with those of its
// split children (one pass over the coordinates, each lane of the vector summing its own row in
// coordinate order) and kept per node for the rest of the row: the child the walk takes needs them
// next, and the far child may be popped from the queue later.
constexpr std::size_t kLookaheadMinDim = 16;

void query_one(const AnnIndex& ix, const float* q, std::size_t n, bool dense, std::uint64_t k, std::uint64_t budget,
               QueryScratch& sc, std::uint32_t* out_ids, float* out_d) {
  const std::size_t dim = ix.dim;
  const float* base = ix.data.data();
  auto row = [&](std::uint32_t p) { return base + static_cast<std::size_t>(p) * dim; };
  sc.queue.v.clear();
  sc.best.v.clear();
  const bool lookahead = dim >= kLookaheadMinDim;
  sc.next_row(n, dense, lookahead);
  std::uint32_t* stamp = sc.stamp.data();
  std::uint32_t* point_stamp = sc.point_stamp.data();
  float* point_dist = sc.point_dist.data();
  std::uint32_t* cand = sc.candidates.data();
  std::size_t nc = 0;
  const std::uint32_t gen = sc.generation;
  const AnnNode* nodes = ix.nodes.data();
  const std::uint32_t* leaf_ids = ix.leaf_indices.data();
  // known pivot distances: per point when dense, else those of the last pass only
  std::uint32_t last_pts[8];
  float last_d[8];
  std::size_t last_cnt = 0;
  auto known = [&](std::uint32_t x, float& d) {
    if (dense) {
      d = point_dist[x];
      return point_stamp[x] == gen;
    }
    for (std::size_t c = 0; c < last_cnt; ++c)
      if (last_pts[c] == x) {
        d = last_d[c];
        return true;
      }
    return false;
  };
  for (std::uint32_t r : ix.roots) sc.queue.push({0.0f, r});
  std::uint64_t visited = 0;
  // With a large budget a row walks every tree whole and ranks every point: the walk and the ranking
  // are metered (a node costs its pivots' distances, a leaf its points), and the candidates' sort
  // checks as it goes.
  cancel::Meter meter;
  while (!sc.queue.v.empty()) {
    const QueueEntry top = sc.queue.pop();
    if (visited >= budget) break;
    std::uint32_t node = top.node;
    const float p = top.priority;
    for (;;) {
      ++visited;
      const AnnNode& nd = nodes[node];
      meter.add(2 * dim + 16 + (nd.kind == AnnNode::Leaf ? nd.b - nd.a : 0));
      if (nd.kind == AnnNode::Leaf) {
        if (!dense) {
          sc.candidates.insert(sc.candidates.end(), leaf_ids + nd.a, leaf_ids + nd.b);
          break;
        }
        for (std::uint32_t j = nd.a; j < nd.b; ++j) {  // each point enters once per row: nc <= n
          const std::uint32_t id = leaf_ids[j];
          cand[nc] = id;
          nc += stamp[id] != gen ? 1 : 0;
          stamp[id] = gen;
        }
        break;
      }
      float da = 0.0f, db = 0.0f;
      if (lookahead) {
        if (!known(nd.a, da) || !known(nd.b, db)) {
          // this node's pivots and those of its split children in one pass; a child's distances
          // serve the walk's next step, or a later walk from the queue. Lanes left over go to the
          // nodes at the front of the queue, which the next walks are likely to start from.
          std::uint32_t pts[8];
          std::size_t cnt = 0;
          auto want_point = [&](std::uint32_t x) {
            float unused;  // without the per-point arrays, this pass's points replace the last ones
            if (dense && known(x, unused)) return;
            for (std::size_t c = 0; c < cnt; ++c)
              if (pts[c] == x) return;
            pts[cnt++] = x;
          };
          auto want_node = [&](std::uint32_t x) {
            if (nodes[x].kind != AnnNode::Split || cnt + 2 > 8) return;
            want_point(nodes[x].a);
            want_point(nodes[x].b);
          };
          want_node(node);
          want_node(nd.left);
          want_node(nd.right);
          for (std::size_t h = 0; h < sc.queue.v.size() && h < 4 && cnt + 2 <= 8; ++h) want_node(sc.queue.v[h].node);
          const float* rows[8];
          for (std::size_t c = 0; c < 8; ++c) rows[c] = row(pts[c < cnt ? c : 0]);
          float d8[8];
          neigh::sqdist_x8<SumOrder::Sequential>(q, rows, dim, d8);
          if (dense) {
            for (std::size_t c = 0; c < cnt; ++c) {
              point_stamp[pts[c]] = gen;
              point_dist[pts[c]] = d8[c];
            }
          } else {
            std::copy(pts, pts + cnt, last_pts);
            std::copy(d8, d8 + cnt, last_d);
            last_cnt = cnt;
          }
          known(nd.a, da);
          known(nd.b, db);
        }
      } else {
        da = neigh::sqdist_sequential(q, row(nd.a), dim);
        db = neigh::sqdist_sequential(q, row(nd.b), dim);
      }
      const float margin = std::fabs(db - da) / (2.0f * nd.pivot_distance);
      const float far = std::isnan(margin) ? p : std::max(p, margin);
      if (da < db) {
        sc.queue.push({far, nd.right});
        node = nd.left;
      } else {
        sc.queue.push({far, nd.left});
        node = nd.right;
      }
    }
  }
  if (!dense) {
    cancel::sort_checked(sc.candidates.begin(), sc.candidates.end());
    sc.candidates.erase(std::unique(sc.candidates.begin(), sc.candidates.end()), sc.candidates.end());
    cand = sc.candidates.data();
    nc = sc.candidates.size();
  } else if (nc * 32 >= n) {
    nc = stamped_ids(sc.stamp, gen, cand);
  } else {
    std::sort(cand, cand + nc);
  }
  // Exact distances in ascending id order, sixteen rows at a time. Once the heap is full, a batch only
  // needs to know which of its rows come below the largest distance held when it starts (that
  // distance only falls while the batch is fed in), so its sums may stop early.
  if (sc.dists.size() < nc) sc.dists.resize(nc);
  auto feed = [&](std::size_t j) {
    const float s = sc.dists[j];
    if (sc.best.v.size() < k) {
      sc.best.push({s, cand[j]});
    } else if (s < sc.best.v.front().dist) {
      sc.best.push({s, cand[j]});
      sc.best.pop();
    }
  };
  std::size_t j = 0;
  if (lookahead && dense) {
    // the points met as pivots already have their distances: a window runs up to sixteen others
    float part[kBatch];
    while (j < nc) {
      const float* rows[kBatch];
      std::size_t at[kBatch];
      std::size_t u = 0, e = j;
      for (; e < nc && u < kBatch; ++e) {
        const std::uint32_t id = cand[e];
        if (point_stamp[id] == gen) {
          sc.dists[e] = point_dist[id];
        } else {
          rows[u] = row(id);
          at[u++] = e;
        }
      }
      meter.add(u * dim + (e - j) * 8 + 1);
      if (u > 0) {
        for (std::size_t l = u; l < kBatch; ++l) rows[l] = rows[0];
        const bool full = sc.best.v.size() >= k;
        sqdist16_bounded(q, rows, dim, full, full ? sc.best.v.front().dist : 0.0f, part);
        for (std::size_t l = 0; l < u; ++l) sc.dists[at[l]] = part[l];
      }
      for (; j < e; ++j) feed(j);
    }
  } else if (dim >= 8) {
    for (; j + kBatch <= nc; j += kBatch) {
      const float* rows[kBatch];
      for (std::size_t l = 0; l < kBatch; ++l) rows[l] = row(cand[j + l]);
      const bool full = sc.best.v.size() >= k;
      sqdist16_bounded(q, rows, dim, full, full ? sc.best.v.front().dist : 0.0f, sc.dists.data() + j);
      for (std::size_t l = 0; l < kBatch; ++l) feed(j + l);
      meter.add(kBatch * (dim + 8));
    }
  }
  for (; j < nc; ++j) {
    sc.dists[j] = neigh::sqdist_sequential(q, row(cand[j]), dim);
    feed(j);
    meter.add(dim + 8);
  }
  const std::size_t m = sc.best.v.size();  // <= k
  for (std::size_t pos = m; pos-- > 0;) {
    const Found f = sc.best.pop();
    out_ids[pos] = f.id;
    out_d[pos] = std::sqrt(f.dist);
  }
  for (std::size_t pos = m; pos < k; ++pos) {
    out_ids[pos] = 0;
    out_d[pos] = std::numeric_limits<float>::max();
  }
}

}  // namespace

AnnIndex ann_build(const float* points, std::size_t n, std::size_t dim, std::uint64_t n_trees,
                   std::uint64_t leaf_size, std::uint64_t seed) {
  // every tree lists every point once in its leaves; ids, node ids and positions are 32-bit
  std::uint64_t leaf_entries = 0;
  if (n > kU32Max || n_trees > kU32Max || __builtin_mul_overflow(n_trees, n, &leaf_entries) ||
      leaf_entries > kU32Max)
    raise_overflow_error("AnnIndex: the forest would hold more than 4294967295 points, trees or leaf entries");
  // the copy of the points, the leaf lists (built per tree, then joined) and at least the nodes of
  // trees with full leaves
  const std::size_t leaves_per_tree = leaf_size == 0 ? n : (n + leaf_size - 1) / leaf_size;
  MemoryNeed()
      .add(checked_mul(n, dim), sizeof(float))
      .add(static_cast<std::size_t>(leaf_entries), 2 * sizeof(std::uint32_t))
      .add(checked_mul(static_cast<std::size_t>(n_trees), 2 * leaves_per_tree), sizeof(AnnNode))
      .ensure("AnnIndex forest");
  AnnIndex ix;
  ix.dim = dim;
  const std::size_t len = checked_mul(n, dim);
  if (len > 0) ix.data.assign(points, points + len);
  std::vector<AnnTree> trees = pool::collect<AnnTree>(
      n_trees, [&](std::size_t t) { return build_tree(ix.data.data(), n, dim, leaf_size, seed, t); });

  std::size_t total_nodes = 0;
  for (const AnnTree& t : trees) total_nodes += t.nodes.size();
  if (total_nodes > kU32Max) raise_overflow_error("AnnIndex: too many tree nodes for 32-bit node ids");
  ix.nodes.reserve(total_nodes);
  ix.leaf_indices.reserve(leaf_entries);
  ix.roots.reserve(trees.size());
  for (AnnTree& t : trees) {
    const auto node_off = static_cast<std::uint32_t>(ix.nodes.size());
    const auto leaf_off = static_cast<std::uint32_t>(ix.leaf_indices.size());
    cancel::in_blocks(t.nodes.size(), cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
      for (std::size_t q = b; q < e; ++q) {
        AnnNode nd = t.nodes[q];
        if (nd.kind == AnnNode::Split) {
          nd.left += node_off;
          nd.right += node_off;
        } else {
          nd.a += leaf_off;
          nd.b += leaf_off;
        }
        ix.nodes.push_back(nd);
      }
    });
    ix.leaf_indices.insert(ix.leaf_indices.end(), t.leaf_indices.begin(), t.leaf_indices.end());
    ix.roots.push_back(t.root + node_off);
    t = AnnTree{};
  }
  return ix;
}

Neighbours ann_query(const AnnIndex& ix, const float* queries, std::size_t n_queries, std::uint64_t n_neighbors,
                     std::uint64_t budget) {
  Neighbours out;
  const std::size_t len = checked_mul(n_queries, n_neighbors);
  ensure_fits(len, sizeof(std::uint32_t) + sizeof(float), "neighbour ids and distances of the queries");
  out.indices.assign(len, 0);
  out.distances.assign(len, 0.0f);
  if (n_neighbors == 0) panic("chunk_size must not be zero");
  const std::size_t dim = ix.dim;
  // every tree lists every point exactly once in its leaves
  const std::size_t n = ix.roots.empty() ? 0 : ix.leaf_indices.size() / ix.roots.size();
  // Per-point scratch (8 or 16 bytes a point for each worker) pays for itself over a batch of at
  // least one query per 64 points; past 4M points a worker's scratch would weigh more than it saves.
  const bool dense = n / 64 <= n_queries && n <= (std::size_t{1} << 22);
  pool::per_worker<QueryScratch>(
      n_queries, 4, [] { return QueryScratch{}; },
      [&](QueryScratch& sc, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          cancel_point();
          query_one(ix, queries + i * dim, n, dense, n_neighbors, budget, sc,
                    out.indices.data() + i * n_neighbors, out.distances.data() + i * n_neighbors);
        }
      });
  return out;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::ann
