// Waiting on the caller's thread for answers from other nodes. An engine without threads of
// its own runs only when someone calls it, so the waiting call runs it itself meanwhile.
#pragma once

#include <functional>

class Core;

// Asked between waiting passes; false ends the wait early (a script's Ctrl-C, for one).
using WaitCheck = std::function<bool()>;

inline bool keepsWaiting(const WaitCheck& check) { return !check || check(); }

// One pass of the engine's receive and core work on this thread when the engine has no
// threads of its own; true when it ran.
bool driveEngineOnce(Core& core);
