/*
 * Runs the engine's receive and core steps once on the caller's thread, only when no engine
 * threads were started.
 */
#include "agent/EngineWait.h"

#include "core/Core.h"

bool driveEngineOnce(Core& core) {
    if (core.threadsStarted()) {
        return false;
    }
    recv_logic(&core);
    core_logic(&core);
    return true;
}
