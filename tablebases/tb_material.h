// The material tree behind tbFindByMaterial: ten levels, one per piece kind in the order white
// P N B R Q, black P N B R Q; at each level the slot is chosen by that kind's count. A node's
// bound is 4 minus the pieces counted above it, so the tree covers every distribution of at
// most four pieces besides the kings.
#pragma once

#include <cstdint>

#include "tablebases/tb.h"

// One pointer-size cell of a node. A node is maxCount + 2 cells in one allocation: cell 0 holds
// the bound, cell 1 + c the slot of count c: the child node on levels 1 to 9, the signed table
// id on level 10 (+id: the table's first side is white, -id: colours exchanged, 0: no table).
union TbMaterialNode {
    int32_t maxCount;
    TbMaterialNode* child;
    int32_t id;
};

inline TbMaterialNode* materialSlot(TbMaterialNode* node, int32_t count) { return node + 1 + count; }

// A node with bound `remaining` and, below it, `levelsBelow` further levels of nodes whose last
// level holds table ids, all 0. Ends the process when memory runs out.
TbMaterialNode* tbNewMaterialNode(int32_t remaining, int32_t levelsBelow);
