/*
 * Applies the shared itemset miner binding macro to the fin miner.
 */
#include "mining/fin/fin.hpp"
#include "mining/itemset/bindings.hpp"

TOLVEX_ITEMSET_MINER(fin)
