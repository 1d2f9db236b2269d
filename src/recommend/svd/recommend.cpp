// SVD and SVD++ queries: score = dot8(user vector, item vector) + ((mu + b_u) + b_i), streamed a chunk
// of candidates at a time into the shared top-n. The model is read in place, never copied.
#include <algorithm>
#include <climits>
#include <cmath>

#include "runtime/errors.hpp"
#include "runtime/pool.hpp"
#include "recommend/sgd/sgd.hpp"
#include "recommend/svd/svd.hpp"
#include "recommend/topk/topk.hpp"

namespace tolvex::svd {
namespace {

constexpr std::size_t kScoreChunk = 1024;  // scores computed per pass before they meet the top-n
constexpr std::size_t kUsersPerTask = 16;  // users of one all-users task

void check_ids_fit(std::size_t count, const char* what) {
  if (count > static_cast<std::size_t>(INT32_MAX) + 1) raise_overflow_error(str_cat(what, " ids do not fit 32-bit ids"));
}

// Factor row r of a flat matrix with k columns: [r*k, (r+1)*k) in wrapping arithmetic, which must lie
// inside the array (slice panic).
const float* factor_row(std::span<const float> a, std::uint64_t r, std::size_t k) {
  const std::uint64_t s = r * k, e = (r + 1) * k;
  check_range(static_cast<std::size_t>(s), static_cast<std::size_t>(e), a.size());
  return a.data() + s;
}

// Row of user u (slice panic past the end of user_factors), then u below n_users (index panic).
const float* checked_user(const Model& m, std::uint64_t u) {
  const float* p = factor_row(m.user_factors, u, m.k);
  check_index(static_cast<std::size_t>(u), m.n_users);
  return p;
}

// The two offsets of row u of an id matrix (u, then u + 1, inside indptr), then the row inside the
// index array; the row as a span.
std::span<const std::int32_t> id_row(const IdRows& rows, std::uint64_t u) {
  const auto [s, e] = topk::exclusion_offsets(rows.indptr, u);
  check_range(s, e, rows.indices.size());
  return rows.indices.subspan(s, e - s);
}

void append(std::span<const topk::ScoredItem> best, Ranked& out) {
  out.ids.reserve(out.ids.size() + best.size());
  out.scores.reserve(out.scores.size() + best.size());
  for (const auto& c : best) {
    out.ids.push_back(static_cast<std::int32_t>(c.id));
    out.scores.push_back(c.score);
  }
}

// The n best items for user vector p with bias bu, skipping the ids of excluded (already range
// checked). An item row past the end of item_factors is an error only for an item that is not
// excluded: those rows are never read.
Ranked rank_items(const Model& m, const float* p, float bu, std::uint64_t n, std::span<const std::int32_t> excluded) {
  check_ids_fit(m.n_items, "item");
  std::vector<std::uint32_t> excl(excluded.size());
  cancel::in_blocks(excluded.size(), cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) excl[j] = static_cast<std::uint32_t>(excluded[j]);
  });
  excl.resize(topk::sort_unique_ids(excl));
  const std::size_t k = m.k;
  const std::size_t fit = k == 0 ? m.n_items : std::min(m.n_items, m.item_factors.size() / k);
  cancel::Meter stops;
  for (std::size_t i = fit; i < m.n_items; ++i) {
    stops.add(32);  // a search of the exclusion row
    if (!std::binary_search(excl.begin(), excl.end(), static_cast<std::uint32_t>(i)))
      factor_row(m.item_factors, i, k);  // fails
  }
  topk::StreamTopN top;
  top.reset(n, fit, excl);
  if (n != 0) {
    const float base = m.mu + bu;
    const float* q = m.item_factors.data();
    const float* bi = m.item_biases.data();
    float scores[kScoreChunk];
    for (std::size_t i0 = 0; i0 < fit; i0 += kScoreChunk) {
      const std::size_t w = std::min(kScoreChunk, fit - i0);
      stops.add(w * (k + 1));
      for (std::size_t j = 0; j < w; ++j)
        scores[j] = sgd::dot8(p, q + (i0 + j) * k, k) + (base + bi[i0 + j]);
      top.offer(scores, w, static_cast<std::uint32_t>(i0));
    }
  }
  Ranked r;
  append(top.finish(), r);
  return r;
}

// Exclusion range, then the ranking.
Ranked rank_for_user(const Model& m, const float* p, float bu, std::uint64_t n,
                     std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end) {
  check_range(static_cast<std::size_t>(start), static_cast<std::size_t>(end), exclude_indices.size());
  return rank_items(m, p, bu, n, exclude_indices.subspan(start, end - start));
}

// The n best users for item t, every user scored by user_vector(u) (a pointer to k floats).
template <class UserVector>
Ranked rank_users(const Model& m, std::uint64_t item_id, std::uint64_t n, UserVector&& user_vector) {
  const float* q = factor_row(m.item_factors, item_id, m.k);
  check_index(static_cast<std::size_t>(item_id), m.n_items);
  check_ids_fit(m.n_users, "user");
  const float bt = m.item_biases[item_id];
  topk::StreamTopN top;
  top.reset(n, m.n_users, {});
  float scores[kScoreChunk];
  cancel::Meter stops;
  for (std::size_t u0 = 0; u0 < m.n_users; u0 += kScoreChunk) {
    const std::size_t w = std::min(kScoreChunk, m.n_users - u0);
    stops.add(w * (m.k + 1));
    for (std::size_t j = 0; j < w; ++j) {
      const std::size_t u = u0 + j;
      scores[j] = sgd::dot8(user_vector(u), q, m.k) + ((m.mu + m.user_biases[u]) + bt);
    }
    top.offer(scores, w, static_cast<std::uint32_t>(u0));
  }
  Ranked r;
  append(top.finish(), r);
  return r;
}

// Every user's block, users in order, each from one_user(u) on the pool.
template <class OneUser>
RankedAll rank_all(const Model& m, OneUser&& one_user) {
  check_ids_fit(m.n_users, "user");
  const std::size_t n_tasks = (m.n_users + kUsersPerTask - 1) / kUsersPerTask;
  std::vector<RankedAll> blocks = pool::collect<RankedAll>(n_tasks, [&](std::size_t t) {
    RankedAll b;
    const std::size_t u1 = std::min(m.n_users, (t + 1) * kUsersPerTask);
    for (std::size_t u = t * kUsersPerTask; u < u1; ++u) {
      cancel_point();  // a user scores every item
      Ranked r = one_user(u);
      b.users.insert(b.users.end(), r.ids.size(), static_cast<std::int32_t>(u));
      b.items.insert(b.items.end(), r.ids.begin(), r.ids.end());
      b.scores.insert(b.scores.end(), r.scores.begin(), r.scores.end());
    }
    return b;
  });
  return topk::concat_blocks(blocks);
}

// Offsets of user u's interaction row (index panics), then the row inside the id array (slice
// panic): N(u).
std::span<const std::int32_t> interaction_row(const IdRows& interact, std::uint64_t u) { return id_row(interact, u); }

}  // namespace

Model derive_model(std::span<const float> user_factors, std::span<const float> item_factors,
                   std::span<const float> user_biases, std::span<const float> item_biases, float mu) {
  if (user_biases.empty()) panic_div_zero();
  Model m{user_factors, item_factors, user_biases, item_biases, mu, user_biases.size(), item_biases.size(), 0};
  m.k = user_factors.size() / m.n_users;
  return m;
}

Ranked svd_recommend_for_user(const Model& m, std::uint64_t u, std::uint64_t n,
                              std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end) {
  const float* p = checked_user(m, u);
  return rank_for_user(m, p, m.user_biases[u], n, exclude_indices, start, end);
}

RankedAll svd_recommend_all(const Model& m, std::uint64_t n, const IdRows& exclude) {
  topk::ensure_all_users_result_fits(m.n_users, m.n_items, n);
  return rank_all(m, [&](std::size_t u) {
    const auto [s, e] = topk::exclusion_offsets(exclude.indptr, u);
    return svd_recommend_for_user(m, u, n, exclude.indices, s, e);
  });
}

Ranked svd_recommend_users(const Model& m, std::uint64_t item_id, std::uint64_t n) {
  return rank_users(m, item_id, n, [&](std::size_t u) { return m.user_factors.data() + u * m.k; });
}

std::vector<float> svdpp_user_vector(std::span<const float> p, std::span<const float> y_factors, std::size_t k,
                                     std::span<const std::int32_t> n_u) {
  cancel::Meter stops;
  return svdpp_user_vector(p, y_factors, k, n_u, stops);
}

std::vector<float> svdpp_user_vector(std::span<const float> p, std::span<const float> y_factors, std::size_t k,
                                     std::span<const std::int32_t> n_u, cancel::Meter& stops) {
  std::vector<float> z(p.begin(), p.end());
  if (n_u.empty() || k == 0) return z;
  const float c = 1.0f / std::sqrt(static_cast<float>(n_u.size()));
  const std::size_t len = y_factors.size();
  for (const std::int32_t j : n_u) {
    stops.add(k + 1);
    // ids widen with their sign and act as unsigned row numbers (wrapping), so a negative id lands
    // past the end
    const std::uint64_t base = static_cast<std::uint64_t>(static_cast<std::int64_t>(j)) * k;
    if (!(base < len && len - base >= k)) {
      for (std::size_t f = 0; f < k; ++f)
        if (base + f >= len) panic_index(len, static_cast<std::size_t>(base + f));
    }
    const float* y = y_factors.data() + base;
    for (std::size_t f = 0; f < k; ++f) z[f] = z[f] + y[f] * c;
  }
  return z;
}

Ranked svdpp_recommend_for_user(const Model& m, std::span<const float> y_factors, std::uint64_t u, std::uint64_t n,
                                std::span<const std::int32_t> n_u, std::span<const std::int32_t> exclude_indices,
                                std::uint64_t start, std::uint64_t end) {
  const float* p = checked_user(m, u);
  cancel::Meter stops;  // a user's row can hold millions of ids
  const std::vector<float> z = svdpp_user_vector(std::span<const float>(p, m.k), y_factors, m.k, n_u, stops);
  return rank_for_user(m, z.data(), m.user_biases[u], n, exclude_indices, start, end);
}

namespace {
// The per-user steps of the SVD++ item queries: exclusion offsets, interaction offsets and row, then
// the user.
Ranked svdpp_one_user(const Model& m, std::span<const float> y_factors, std::uint64_t u, std::uint64_t n,
                      const IdRows& exclude, const IdRows& interact) {
  const auto [s, e] = topk::exclusion_offsets(exclude.indptr, u);
  const std::span<const std::int32_t> n_u = interaction_row(interact, u);
  return svdpp_recommend_for_user(m, y_factors, u, n, n_u, exclude.indices, s, e);
}
}  // namespace

Ranked svdpp_recommend_items(const Model& m, std::span<const float> y_factors, std::uint64_t u, std::uint64_t n,
                             const IdRows& exclude, const IdRows& interact) {
  return svdpp_one_user(m, y_factors, u, n, exclude, interact);
}

RankedAll svdpp_recommend_all(const Model& m, std::span<const float> y_factors, std::uint64_t n,
                              const IdRows& exclude, const IdRows& interact) {
  topk::ensure_all_users_result_fits(m.n_users, m.n_items, n);
  return rank_all(m, [&](std::size_t u) { return svdpp_one_user(m, y_factors, u, n, exclude, interact); });
}

Ranked svdpp_recommend_users(const Model& m, std::span<const float> y_factors, std::uint64_t item_id,
                             std::uint64_t n, const IdRows& interact) {
  std::vector<float> z;
  cancel::Meter stops;  // the user vectors' work (the scores count on a meter of their own)
  return rank_users(m, item_id, n, [&](std::size_t u) {
    const std::span<const float> p(m.user_factors.data() + u * m.k, m.k);
    z = svdpp_user_vector(p, y_factors, m.k, interaction_row(interact, u), stops);
    return z.data();
  });
}

}  // namespace tolvex::svd
