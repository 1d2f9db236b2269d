/*
 * Registers NegFIN as a Python itemset miner through the shared binding macro.
 */
#include "mining/negfin/negfin.hpp"
#include "mining/itemset/bindings.hpp"

TOLVEX_ITEMSET_MINER(negfin)
