/*
 * Registers the fpgrowth miner's Python entry points through the shared itemset macro.
 */
#include "fpgrowth/fpgrowth.hpp"
#include "itemset/result.hpp"

TOLVEX_ITEMSET_MINER(fpgrowth)
