/*
 * Expands the itemset binding macro from the shared bindings header for the fpgrowth miner.
 */
#include "mining/fpgrowth/fpgrowth.hpp"
#include "mining/itemset/bindings.hpp"

TOLVEX_ITEMSET_MINER(fpgrowth)
