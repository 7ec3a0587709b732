// Stand-in for the parallel search until the thread pool lands: every move is searched by the
// thread that offers it, so no split point ever exists. To be replaced by the real split/join.
#include "engine/search.h"

int32_t split(TreeNode* node, int32_t depth, SharedBound* beta, SharedBound* alpha, Move* killers, Move* pv,
              Move move, TreeNode* child) {
    (void)node;
    (void)depth;
    (void)beta;
    (void)alpha;
    (void)killers;
    (void)pv;
    (void)move;
    (void)child;
    return 0;
}

void joinSplit(TreeNode* node) { (void)node; }
