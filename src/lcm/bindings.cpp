/*
 * Registers the lcm miner's Python entry points through the shared itemset macro.
 */
#include "lcm/lcm.hpp"
#include "itemset/result.hpp"

TOLVEX_ITEMSET_MINER(lcm)
