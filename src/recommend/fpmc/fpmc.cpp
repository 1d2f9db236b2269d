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

// K samples with the chunk's generator; scratch holds 6 f floats.
void run_chunk(const Problem& pb, std::uint64_t state, std::uint64_t k_samples, float* scratch) {
  XorShift64 rng(state);
  const std::size_t f = pb.f;
  float* const a = scratch;  // VIU[i], then its increment
  float* const b = a + f;    // VIU[j]
  float* const p = b + f;    // VUI[u]
  float* const cn = p + f;   // VIL[i]
  float* const cj = cn + f;  // VIL[j]
  float* const w = cj + f;   // VLI[l]
  for (std::uint64_t n = 0; n < k_samples; ++n) {
    if (pb.n_users == 0) panic_rem_zero();
    const std::uint64_t u = rng.next() % pb.n_users;
    const auto [s, e] = checked_row_at(pb.indptr, pb.indices.size(), u);
    const std::size_t len = e - s;
    if (len < 2) continue;
    const std::int32_t* row = pb.indices.data() + s;
    const std::uint64_t t = rng.next() % (len - 1);
    if (pb.n_items == 0) panic_rem_zero();
    std::uint64_t j = rng.next() % pb.n_items;
    for (int redraw = 0; redraw < 10 && row_contains(row, len, static_cast<std::int32_t>(j)); ++redraw)
      j = rng.next() % pb.n_items;
    const std::size_t l = item_row(row[t], pb.n_items);
    const std::size_t i = item_row(row[t + 1], pb.n_items);

    float* const ui = pb.vui + u * f;
    float* const iu_i = pb.viu + i * f;
    float* const iu_j = pb.viu + j * f;
    float* const il_i = pb.vil + i * f;
    float* const il_j = pb.vil + j * f;
    float* const li_l = pb.vli + l * f;
    sgd::load_row(a, iu_i, f);
    sgd::load_row(b, iu_j, f);
    sgd::load_row(p, ui, f);
    sgd::load_row(cn, il_i, f);
    sgd::load_row(cj, il_j, f);
    sgd::load_row(w, li_l, f);
    const float x = (sgd::dot8(p, a, f) + sgd::dot8(cn, w, f)) - (sgd::dot8(p, b, f) + sgd::dot8(cj, w, f));
    const float g = 1.0f - sgd::fast_sigmoid(x);
    if (f == 0) continue;
    const float lr = pb.lr, reg = pb.reg;
    for (std::size_t k = 0; k < f; ++k) {  // every increment from the values read before any write
      const float ak = a[k], bk = b[k], pk = p[k], cnk = cn[k], cjk = cj[k], wk = w[k];
      p[k] = ((ak - bk) * g - reg * pk) * lr;
      a[k] = (g * pk - reg * ak) * lr;
      b[k] = (-pk * g - reg * bk) * lr;
      w[k] = ((cnk - cjk) * g - reg * wk) * lr;
      cn[k] = (g * wk - reg * cnk) * lr;
      cj[k] = (-wk * g - reg * cjk) * lr;
    }
    // each increment is added to the value stored when it is written: a negative equal to the next
    // item gets both of that item's increments
    sgd::add_row(ui, p, f);
    sgd::add_row(iu_i, a, f);
    sgd::add_row(iu_j, b, f);
    sgd::add_row(li_l, w, f);
    sgd::add_row(il_i, cn, f);
    sgd::add_row(il_j, cj, f);
  }
}

}  // namespace

Model fpmc_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::uint64_t n_users,
                 std::uint64_t n_items, std::uint64_t factors, float learning_rate, float regularization,
                 std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  // the rows are checked while the transitions are counted, before any model memory is taken
  std::uint64_t transitions = 0;
  for (std::uint64_t u = 0; u < n_users; ++u) {
    const auto [s, e] = checked_row_at(indptr, indices.size(), u);
    if (e - s >= 2) transitions += e - s - 1;
  }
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
  sgd::ChunkScratch scratch(n_chunks, 6, f);  // the six rows one step updates
  const Problem pb{indptr,        indices,        n_users,    n_items,    f,          learning_rate,
                   regularization, m.vui.data(), m.viu.data(), m.vil.data(), m.vli.data()};
  sgd::run_epochs(
      iterations, seed, n_chunks, scratch,
      [&](std::size_t, std::uint64_t state, float* rows) { run_chunk(pb, state, k_samples, rows); },
      [&](std::uint64_t e, double t) {
        if (verbose) table.row(e + 1, "", static_cast<double>(transitions) / t, t);
      });
  if (verbose) table.close(total.seconds());
  return m;
}

}  // namespace tolvex::fpmc
