#include "engine/options.h"

const EngineOptions defaultOptions = {
    0,     // option00
    0,     // openingRandomness
    1,     // drawRecognition
    0,     // threadCount
    0,     // contemptScore
    -9999, // minRootScore
    0,     // clearHashEachSearch
    4,     // option07
    1,     // option08
    1,     // threatPresearch
    1,     // option10
    1,     // option11
    1,     // drawScaling
    100,   // option13
    100,   // option14
    100,   // option15
    100,   // pawnValuePct
    100,   // pieceValuePct
    100,   // kingSafetyPct
    100,   // fiftyPullPct
    100,   // pawnAdvancePct
    100,   // mobilityPct
    100,   // pawnWeaknessPct
    100,   // kingActivityPct
    100,   // passedPawnPct
    60,    // maxDepth
};

EngineOptions currentOptions = defaultOptions;
