// The engine module's one export. The entries are filled as the engine grows.
#include "interface/engine_interface.h"

extern "C" __attribute__((visibility("default"))) void EngineInit(HostCallbacks* callbacks,
                                                                  EngineEntries* entries);

void EngineInit(HostCallbacks* callbacks, EngineEntries* entries) {
    (void)callbacks;
    (void)entries;
}
