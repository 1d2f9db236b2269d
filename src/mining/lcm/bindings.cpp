/*
 * Expands the shared itemset-miner binding macro for the lcm miner.
 */
#include "mining/lcm/lcm.hpp"
#include "mining/itemset/bindings.hpp"

TOLVEX_ITEMSET_MINER(lcm)
