#include "recommend/fpmc/fpmc.hpp"

#include <cstring>

#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"
#include "recommend/sgd/sgd.hpp"

namespace tolvex::fpmc {
namespace {

// An item id of a sequence as a row of the item matrices.
std::size_t item_row(std::int32_t id, std::uint64_t n_items) {
  const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
  if (id < 0 || i >= n_items) [[unlikely]]
    panic_index(n_items, i);
  return i;
}

// Linear scan of the row, eight ids at a time.
bool row_contains(const std::int32_t* row, std::size_t len, std::int32_t id) {
  typedef std::int32_t v8i __attribute__((vector_size(32)));
  const v8i key = {id, id, id, id, id, id, id, id};
  std::size_t t = 0;
  for (; t + 8 <= len; t += 8) {
    v8i x;
    std::memcpy(&x, row + t, sizeof(x));
    const v8i eq = x == key;
    std::uint64_t lanes[4];
    std::memcpy(lanes, &eq, sizeof(lanes));
    if ((lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0) return true;
  }
  for (; t < len; ++t)
    if (row[t] == id) return true;
  return false;
}

struct Problem {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::uint64_t n_users, n_items;
  std::size_t f;
  float lr, reg;
  float *vui, *viu, *vil, *vli;
};

// K samples with the chunk's generator, each step reading and writing its six rows in place. With
// Locked (several chunks at once) a step holds the lock of its user row, then the locks of its item
// ids (one item lock covers that id's rows of all three item matrices); with one chunk nothing else
// runs and no lock is taken.
template <bool Locked>
void run_chunk(const Problem& pb, std::uint64_t state, std::uint64_t k_samples, sgd::RowLocks& users,
               sgd::RowLocks& items) {
  XorShift64 rng(state);
  const std::size_t f = pb.f;
  cancel::Meter stops{sgd::kWorkPerCheck};  // a chunk is an epoch's share of the samples: it stops between them
  for (std::uint64_t n = 0; n < k_samples; ++n) {
    stops.add(2 * f + 16);
    if (pb.n_users == 0) panic_rem_zero();
    const std::uint64_t u = rng.next() % pb.n_users;
    const auto [s, e] = checked_row_at(pb.indptr, pb.indices.size(), u);
    const std::size_t len = e - s;
    if (len < 2) continue;
    const std::int32_t* row = pb.indices.data() + s;
    const std::uint64_t t = rng.next() % (len - 1);
    if (pb.n_items == 0) panic_rem_zero();
    std::uint64_t j = rng.next() % pb.n_items;
    // each draw scans the row, counted before the scan (no lock is held yet): a row of a hundred
    // thousand items stops between the scans of one sample
    for (int redraw = 0; redraw < 10 && (stops.add(len), row_contains(row, len, static_cast<std::int32_t>(j)));
         ++redraw)
      j = rng.next() % pb.n_items;
    const std::size_t l = item_row(row[t], pb.n_items);
    const std::size_t i = item_row(row[t + 1], pb.n_items);

    float* const ui = pb.vui + u * f;
    float* const iu_i = pb.viu + i * f;
    float* const iu_j = pb.viu + j * f;
    float* const il_i = pb.vil + i * f;
    float* const il_j = pb.vil + j * f;
    float* const li_l = pb.vli + l * f;
    if constexpr (Locked) {
      users.lock(u);
      items.lock_triple(i, j, l);
    }
    const float x =
        (sgd::dot8(ui, iu_i, f) + sgd::dot8(il_i, li_l, f)) - (sgd::dot8(ui, iu_j, f) + sgd::dot8(il_j, li_l, f));
    const float g = 1.0f - sgd::fast_sigmoid(x);
    const float lr = pb.lr, reg = pb.reg;
    // every increment comes from the values read before any write, and each is added to the value
    // stored when it is written: a negative equal to the next item gets both of that item's
    // increments. Rows are the same row or apart, so blocks of eight keep that order.
    const simd::v8 g8 = simd::splat(g), lr8 = simd::splat(lr), reg8 = simd::splat(reg);
    std::size_t k = 0;
    for (; k + 8 <= f; k += 8) {
      const simd::v8 ak = simd::load(iu_i + k), bk = simd::load(iu_j + k), pk = simd::load(ui + k);
      const simd::v8 cnk = simd::load(il_i + k), cjk = simd::load(il_j + k), wk = simd::load(li_l + k);
      const simd::v8 dp = ((ak - bk) * g8 - reg8 * pk) * lr8;
      const simd::v8 da = (g8 * pk - reg8 * ak) * lr8;
      const simd::v8 db = (-pk * g8 - reg8 * bk) * lr8;
      const simd::v8 dw = ((cnk - cjk) * g8 - reg8 * wk) * lr8;
      const simd::v8 dcn = (g8 * wk - reg8 * cnk) * lr8;
      const simd::v8 dcj = (-wk * g8 - reg8 * cjk) * lr8;
      simd::store(ui + k, simd::load(ui + k) + dp);
      simd::store(iu_i + k, simd::load(iu_i + k) + da);
      simd::store(iu_j + k, simd::load(iu_j + k) + db);
      simd::store(li_l + k, simd::load(li_l + k) + dw);
      simd::store(il_i + k, simd::load(il_i + k) + dcn);
      simd::store(il_j + k, simd::load(il_j + k) + dcj);
    }
    for (; k < f; ++k) {
      const float ak = iu_i[k], bk = iu_j[k], pk = ui[k], cnk = il_i[k], cjk = il_j[k], wk = li_l[k];
      const float dp = ((ak - bk) * g - reg * pk) * lr;
      const float da = (g * pk - reg * ak) * lr;
      const float db = (-pk * g - reg * bk) * lr;
      const float dw = ((cnk - cjk) * g - reg * wk) * lr;
      const float dcn = (g * wk - reg * cnk) * lr;
      const float dcj = (-wk * g - reg * cjk) * lr;
      ui[k] = ui[k] + dp;
      iu_i[k] = iu_i[k] + da;
      iu_j[k] = iu_j[k] + db;
      li_l[k] = li_l[k] + dw;
      il_i[k] = il_i[k] + dcn;
      il_j[k] = il_j[k] + dcj;
    }
    if constexpr (Locked) {
      items.unlock_triple(i, j, l);
      users.unlock(u);
    }
  }
}

}  // namespace

Model fpmc_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::uint64_t n_users,
                 std::uint64_t n_items, std::uint64_t factors, float learning_rate, float regularization,
                 std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  // the rows are checked while the transitions are counted, before any model memory is taken
  std::uint64_t transitions = 0;
  cancel::in_blocks(static_cast<std::size_t>(n_users), cancel::block_for(4), [&](std::size_t b, std::size_t e) {
    for (std::uint64_t u = b; u < e; ++u) {
      const auto [s, t] = checked_row_at(indptr, indices.size(), u);
      if (t - s >= 2) transitions += t - s - 1;
    }
  });
  const auto f = static_cast<std::size_t>(factors);
  MemoryNeed()
      .add(checked_add(checked_mul(n_users, f), checked_mul(checked_mul(n_items, f), 3)), sizeof(float))
      .add(checked_mul(pool::num_threads(), checked_add(checked_mul(6, f), 16)), sizeof(float))
      .ensure("FPMC factor matrices");
  Model m;
  m.vui = sgd::zeros(checked_mul(n_users, f));
  m.viu = sgd::zeros(checked_mul(n_items, f));
  m.vil = sgd::zeros(m.viu.size());
  m.vli = sgd::zeros(m.viu.size());
  sgd::fill_uniform(m.vui, seed, 0.01f);
  sgd::fill_uniform(m.viu, seed + 1, 0.01f);
  sgd::fill_uniform(m.vil, seed + 2, 0.01f);
  sgd::fill_uniform(m.vli, seed + 3, 0.01f);

  const sgd::ProgressTable table{sgd::dash_rule(38)};
  if (verbose)
    table.open("FPMC (Factorized Personalized Markov Chains)",
               str_cat("Users: ", n_users, ", Items: ", n_items, ", Transitions: ", transitions), factors,
               learning_rate, regularization, "ITER |  SAMPLES/s | TIME");
  const sgd::Stopwatch total;
  const std::size_t n_chunks = pool::num_threads();
  const std::uint64_t k_samples = transitions / n_chunks + 1;
  const bool locked = n_chunks > 1;
  sgd::RowLocks user_locks(static_cast<std::size_t>(n_users), locked);
  sgd::RowLocks item_locks(static_cast<std::size_t>(n_items), locked);
  const Problem pb{indptr,        indices,        n_users,    n_items,    f,          learning_rate,
                   regularization, m.vui.data(), m.viu.data(), m.vil.data(), m.vli.data()};
  sgd::run_epochs(
      iterations, seed, n_chunks,
      [&](std::size_t, std::uint64_t state) {
        if (locked) run_chunk<true>(pb, state, k_samples, user_locks, item_locks);
        else run_chunk<false>(pb, state, k_samples, user_locks, item_locks);
      },
      [&](std::uint64_t e, double t) {
        if (verbose) table.row(e + 1, "", static_cast<double>(transitions) / t, t);
      });
  if (verbose) table.close(total.seconds());
  return m;
}

}  // namespace tolvex::fpmc
