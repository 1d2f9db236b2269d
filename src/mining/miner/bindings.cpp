/*
 * Exposes FPMiner to Python: each store or mine call runs inside py::interruptible, and the class
 * macros register it. The three mine methods, all marked Shared, differ only in which sparse miner
 * fpminer_mine hands the compact matrix to. add_chunk and reset are marked Exclusive.
 */
#include "mining/eclat/eclat.hpp"
#include "mining/fpgrowth/fpgrowth.hpp"
#include "mining/miner/miner.hpp"
#include "module/classes.hpp"
#include "mining/negfin/negfin.hpp"

namespace tolvex::miner {
namespace {

// Spans of differing length raise ValueError inside fpminer_add_chunk.
void add_chunk(FPMiner& m, py::Array1<std::int64_t> txn_ids, py::Array1<std::int32_t> item_ids) {
  auto txn = txn_ids.span();
  auto items = item_ids.span();
  // with the lock kept, as before (a getter on another thread waits rather than meet the borrow); a
  // stopped call stores nothing of the chunk (see TransactionMap::add)
  py::interruptible([&] { fpminer_add_chunk(m, txn, items); });
}

// fpminer_mine maps the compact ids back to caller ids; an empty store, or one with no frequent
// item, gives an empty tuple.
MineResult mine_fpgrowth(const FPMiner& m, double min_support, std::optional<std::uint64_t> max_len) {
  return py::interruptible(
      [&] { return fpminer_mine(m, min_support, max_len, [](auto&&... a) { return fpgrowth::fpgrowth_mine_csr(a...); }); });
}

MineResult mine_eclat(const FPMiner& m, double min_support, std::optional<std::uint64_t> max_len) {
  return py::interruptible(
      [&] { return fpminer_mine(m, min_support, max_len, [](auto&&... a) { return eclat::eclat_mine_csr(a...); }); });
}

MineResult mine_negfin(const FPMiner& m, double min_support, std::optional<std::uint64_t> max_len) {
  return py::interruptible(
      [&] { return fpminer_mine(m, min_support, max_len, [](auto&&... a) { return negfin::negfin_mine_csr(a...); }); });
}

std::uint64_t n_rows(const FPMiner& m) { return m.n_rows; }
std::uint64_t n_items(const FPMiner& m) { return m.n_items; }
// n_rows counts every pair of each accepted chunk, including ids outside [0, n_items); this counts
// distinct stored transaction ids.
std::uint64_t n_transactions(const FPMiner& m) { return m.transactions.n_transactions(); }
std::optional<std::uint64_t> max_ram_mb(const FPMiner& m) {
  if (!m.max_ram_bytes) return std::nullopt;
  // Rounds down to mebibytes; a request of 2^44 MB or more was saturated and reads back as 2^44 -
  // 1.
  return *m.max_ram_bytes >> 20;
}

}  // namespace
}  // namespace tolvex::miner

TOLVEX_CLASS(FPMiner, tolvex::miner::FPMiner, "n_items, max_ram_mb=None, hint_n_transactions=None",
             tolvex::miner::fpminer_new)
TOLVEX_METHOD(FPMiner, add_chunk, Exclusive, "txn_ids, item_ids", tolvex::miner::add_chunk)
TOLVEX_GETTER(FPMiner, n_rows, tolvex::miner::n_rows)
TOLVEX_GETTER(FPMiner, n_items, tolvex::miner::n_items)
TOLVEX_GETTER(FPMiner, n_transactions, tolvex::miner::n_transactions)
TOLVEX_GETTER(FPMiner, max_ram_mb, tolvex::miner::max_ram_mb)
TOLVEX_METHOD(FPMiner, mine_fpgrowth, Shared, "min_support, max_len", tolvex::miner::mine_fpgrowth)
TOLVEX_METHOD(FPMiner, mine_eclat, Shared, "min_support, max_len", tolvex::miner::mine_eclat)
TOLVEX_METHOD(FPMiner, mine_negfin, Shared, "min_support, max_len", tolvex::miner::mine_negfin)
TOLVEX_METHOD_NOARGS(FPMiner, reset, Exclusive, tolvex::miner::fpminer_reset)
