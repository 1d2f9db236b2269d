#include "recommend/item_knn/item_knn.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/pool.hpp"
#include "recommend/topk/topk.hpp"

namespace tolvex::item_knn {
namespace {

using topk::ScoredItem;

// Offsets are signed values used as unsigned positions: a negative offset is 2^64 + offset.
inline std::size_t as_position(std::int64_t v) { return static_cast<std::size_t>(static_cast<std::uint64_t>(v)); }
inline std::size_t as_position(std::int32_t v) {
  return static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

// Row i of m as [start, end), checked against the ids and then the values.
std::pair<std::size_t, std::size_t> row_range(const Csr& m, std::size_t i) {
  const std::size_t s = as_position(m.indptr[i]), e = as_position(m.indptr[i + 1]);
  check_range(s, e, m.indices.size());
  check_range(s, e, m.data.size());
  return {s, e};
}

// body(b, e) over [begin, end) in runs of about Meter::kUnits with a check between runs when the
// range is longer than one (a short range costs the meter a subtraction): for the loops over one
// row, which the parameters can make millions long.
template <class F>
void for_runs(std::size_t begin, std::size_t end, cancel::Meter& stops, F&& body) {
  constexpr std::size_t kRun = cancel::Meter::kUnits;
  if (end - begin <= kRun) {
    body(begin, end);
    return;
  }
  for (std::size_t b = begin; b < end;) {
    const std::size_t e = end - b < kRun ? end : b + kRun;
    stops.add(cancel::Meter::kUnits);
    body(b, e);
    b = e;
  }
}

// Row i's kept entries into (ids, values), ordered by signed column id; buf is scratch.
void prune_row(const Csr& sim, std::size_t i, std::uint64_t k, std::vector<ScoredItem>& buf, std::int32_t* ids,
               float* values, cancel::Meter& stops) {
  const std::size_t s = as_position(sim.indptr[i]), e = as_position(sim.indptr[i + 1]);
  buf.clear();
  const auto diag = static_cast<std::int64_t>(i);
  stops.add(e - s);  // a row of millions of entries is checked inside
  for_runs(s, e, stops, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p)
      if (static_cast<std::int64_t>(sim.indices[p]) != diag)
        buf.push_back({sim.data[p], static_cast<std::uint32_t>(sim.indices[p])});
  });
  const std::size_t kept = k < buf.size() ? static_cast<std::size_t>(k) : buf.size();
  if (kept == 0) return;
  if (kept < buf.size()) topk::partition_top_k(buf, kept);
  cancel::sort_checked(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(kept),
                     [](const ScoredItem& a, const ScoredItem& b) {
                       return static_cast<std::int32_t>(a.id) < static_cast<std::int32_t>(b.id);
                     });
  for_runs(0, kept, stops, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      ids[t] = static_cast<std::int32_t>(buf[t].id);
      values[t] = buf[t].score;
    }
  });
}

constexpr std::size_t kRowGrain = 256;

}  // namespace

PrunedCsr itemknn_top_k(const Csr& sim, std::uint64_t k) {
  if (sim.indptr.empty()) panic_capacity_overflow();  // the row count would be 2^64 - 1
  const std::size_t n_rows = sim.indptr.size() - 1;
  // every row's range first, in row order, so the first bad row is the one reported
  cancel::in_blocks(n_rows, cancel::block_for(4), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) row_range(sim, i);
  });

  PrunedCsr out;
  cancel::resize_checked(out.indptr, n_rows + 1);
  // a piece of up to kRowGrain rows counts their entries: long rows stop inside
  pool::for_ranges(n_rows, kRowGrain, [&](std::size_t b, std::size_t e) {
    cancel::Meter stops;
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t s = as_position(sim.indptr[i]), t = as_position(sim.indptr[i + 1]);
      std::size_t count = 0;
      stops.add(t - s);
      for_runs(s, t, stops, [&](std::size_t p0, std::size_t p1) {
        for (std::size_t p = p0; p < p1; ++p)
          count += static_cast<std::int64_t>(sim.indices[p]) != static_cast<std::int64_t>(i);
      });
      out.indptr[i + 1] = static_cast<std::int64_t>(k < count ? k : count);
    }
  });
  cancel::in_blocks(n_rows, cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out.indptr[i + 1] += out.indptr[i];
  });
  const auto total = static_cast<std::size_t>(out.indptr[n_rows]);
  cancel::resize_checked(out.indices, total);
  cancel::resize_checked(out.data, total);
  pool::for_ranges(n_rows, kRowGrain, [&](std::size_t b, std::size_t e) {
    std::vector<ScoredItem> buf;
    cancel::Meter stops;
    for (std::size_t i = b; i < e; ++i) {
      const auto at = static_cast<std::size_t>(out.indptr[i]);
      prune_row(sim, i, k, buf, out.indices.data() + at, out.data.data() + at, stops);
    }
  });
  return out;
}

Ranked itemknn_recommend(const Csr& w, const Csr& user, std::uint64_t user_id, std::uint64_t n,
                         std::span<const std::int64_t> exclude_indptr, std::span<const std::int32_t> exclude_indices,
                         std::uint64_t n_items) {
  const auto [es, ee] = topk::exclusion_row(exclude_indptr, exclude_indices.size(), user_id);
  const topk::ExclusionSet exclude(exclude_indices.subspan(es, ee - es));

  const auto [us, ue] = topk::exclusion_offsets(user.indptr, user_id);
  check_range(us, ue, user.indices.size());
  check_range(us, ue, user.data.size());

  // a score vector of n_items floats must be describable in a signed 64-bit byte count
  if (n_items > (std::numeric_limits<std::uint64_t>::max() >> 3)) panic_capacity_overflow();

  // Check every history row and neighbour id in the order they are accumulated, and find the largest
  // neighbour id and the number of products.
  // Each loop counts its work on the meter (a history of millions of entries, neighbour rows of millions).
  cancel::Meter stops;
  std::size_t n_products = 0, max_id = 0;
  for (std::size_t p = us; p < ue; ++p) {
    const std::size_t j = as_position(user.indices[p]);
    check_index(j, w.indptr.size());
    check_index(j + 1, w.indptr.size());
    const auto [ws, we] = row_range(w, j);
    stops.add(we - ws + 1);
    for_runs(ws, we, stops, [&](std::size_t q0, std::size_t q1) {
      for (std::size_t q = q0; q < q1; ++q) {
        const std::size_t c = as_position(w.indices[q]);
        check_index(c, n_items);
        max_id = std::max(max_id, c);
      }
    });
    n_products += we - ws;
  }

  // Scores summed per item in accumulation order: 0 + p1 + p2 + ... Items never reached score 0 and
  // are no candidates, so the sums only need to cover the ids that occur.
  std::vector<ScoredItem> cand;
  const auto take = [&](float score, std::size_t c) {
    if (score > 0.0f && (exclude.empty() || !exclude.contains(static_cast<std::uint32_t>(c))))
      cand.push_back({score, static_cast<std::uint32_t>(c)});
  };
  if (n_products == 0) {
    // nothing scored
  } else if (max_id / 16 < n_products + 4096) {
    std::vector<float> score;
    cancel::resize_checked(score, max_id + 1);
    for (std::size_t p = us; p < ue; ++p) {
      const float r = user.data[p];
      const std::size_t j = as_position(user.indices[p]);
      const std::size_t ws = as_position(w.indptr[j]), we = as_position(w.indptr[j + 1]);
      stops.add(we - ws + 1);
      for_runs(ws, we, stops, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) {
          const float prod = w.data[q] * r;
          score[static_cast<std::size_t>(w.indices[q])] += prod;
        }
      });
    }
    for_runs(0, max_id + 1, stops, [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) take(score[c], c);
    });
  } else {
    // few products spread over a wide id range: sort the products by id, keeping their order
    std::vector<std::pair<std::uint32_t, float>> prods;
    prods.reserve(n_products);
    for (std::size_t p = us; p < ue; ++p) {
      const float r = user.data[p];
      const std::size_t j = as_position(user.indices[p]);
      const std::size_t ws = as_position(w.indptr[j]), we = as_position(w.indptr[j + 1]);
      stops.add(we - ws + 1);
      for_runs(ws, we, stops, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q)
          prods.push_back({static_cast<std::uint32_t>(w.indices[q]), w.data[q] * r});
      });
    }
    cancel::stable_sort_checked(prods.begin(), prods.end(),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t a = 0; a < prods.size();) {
      float s = 0.0f;
      std::size_t b = a;
      // counted per product: a run of one id can hold every product
      for (; b < prods.size() && prods[b].first == prods[a].first; ++b) {
        stops.add(1);
        s += prods[b].second;
      }
      stops.add(1);
      take(s, prods[a].first);
      a = b;
    }
  }

  return topk::rank_top_n(cand, n);
}

}  // namespace tolvex::item_knn
