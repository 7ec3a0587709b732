// Invariant checks of the engine core: a broken invariant reports expression, source file and
// line on standard error and aborts. Always on, also in optimised builds.
#pragma once

[[noreturn]] void engineAssertFailed(const char* expr, const char* file, int line);

#define ENGINE_ASSERT(expr) \
    (__builtin_expect(static_cast<bool>(expr), 1) ? static_cast<void>(0) : engineAssertFailed(#expr, __FILE__, __LINE__))
