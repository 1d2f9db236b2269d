/*
 * Expands the shared itemset-miner macro for negfin, after including the declarations it may need.
 */
#include "negfin/negfin.hpp"
#include "itemset/result.hpp"

TOLVEX_ITEMSET_MINER(negfin)
