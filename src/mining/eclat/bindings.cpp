/*
 * Registers eclat as an itemset miner through the shared binding macro.
 */
#include "mining/eclat/eclat.hpp"
#include "mining/itemset/bindings.hpp"

TOLVEX_ITEMSET_MINER(eclat)
