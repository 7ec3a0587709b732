// Stand-in until registration lands: no tables are registered.
#include "tablebases/tb.h"

int32_t tbInit(const char* pathList) {
    (void)pathList;
    return 0;
}
