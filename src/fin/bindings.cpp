/*
 * Registers the fin miner's Python entry points through the shared itemset macro.
 */
#include "fin/fin.hpp"
#include "itemset/result.hpp"

TOLVEX_ITEMSET_MINER(fin)
