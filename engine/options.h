// The settings block in force and its constant defaults.
#pragma once

#include "interface/engine_interface.h"

extern const EngineOptions defaultOptions;
extern EngineOptions currentOptions;
