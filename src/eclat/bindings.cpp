/*
 * Defines the eclat itemset miner entry point through the shared miner macro.
 */
#include "eclat/eclat.hpp"
#include "itemset/result.hpp"

TOLVEX_ITEMSET_MINER(eclat)
