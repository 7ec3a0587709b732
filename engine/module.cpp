// The engine module's one export. The host calls it once, before anything else: it fills the
// entries table and keeps a copy of the host's callbacks; from then on the two sides meet only
// through these two records.
#include "engine/options.h"
#include "engine/think.h"
#include "interface/engine_interface.h"

extern "C" __attribute__((visibility("default"))) void EngineInit(HostCallbacks* host,
                                                                  EngineEntries* entries);

void EngineInit(HostCallbacks* host, EngineEntries* entries) {
    entries->setOptions = EngineSetOptions;
    entries->getDefaultOptions = EngineGetDefaultOptions;
    entries->clearHash = EngineClearHash;
    entries->start = EngineStart;
    entries->freeHash = EngineFreeHash;
    entries->setPosition = EngineSetPosition;
    entries->playMove = EnginePlayMove;
    entries->setLimits = EngineSetLimits;
    // Slot 8 (spare) keeps whatever the host put there.
    entries->setMovesPlayed = EngineSetMovesPlayed;
    entries->resetStop = EngineResetStop;
    entries->think = EngineThink;
    entries->ponderHit = EnginePonderHit;
    entries->stop = EngineStop;
    entries->timerExpired = EngineTimerExpired;

    callbacks = *host;
    currentOptions = defaultOptions;
    timerHook = armTimer;
    currentMoveHook = sendCurrentMove;
    pvHook = sendPv;
    tablebaseHook = queryTablebase;
}
