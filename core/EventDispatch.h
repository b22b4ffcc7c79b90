// The engine's single place for raising an event: maps an event code and its three values
// onto the handler's operation and keeps a failing handler from reaching the engine threads.
#pragma once

#include "api/IOrvoApiEvent.h"

// Calls the handler operation of codes 1001 to 1009 (nothing for other codes or a null
// handler). An exception out of the handler is reported on standard error and swallowed.
void callOrvoHandler(IOrvoApiEvent* handler, int code, unsigned long long a, unsigned long long b,
                     unsigned long long c);

// callOrvoHandler, and after 1005 scheduler event 0 in any case. Always returns 0.
int dispatchOrvoEvent(IOrvoApiEvent* handler, int code, unsigned long long a, unsigned long long b,
                      unsigned long long c);
