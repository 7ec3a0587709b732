// Stand-in until registration lands: no tables are registered.
#include "tablebases/tb.h"

int32_t tbInit(const char* pathList) {
    (void)pathList;
    return 0;
}
int32_t tbRegisterSide(const char* dir, int32_t id, int32_t side) {
    (void)dir;
    (void)id;
    (void)side;
    return 0;
}
void tbCheckLength(int32_t id, int32_t side, uint64_t entries, const char* name) {
    (void)id;
    (void)side;
    (void)entries;
    (void)name;
}
