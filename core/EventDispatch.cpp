/*
 * Turns an event code with three 64-bit values into one call on the application's IOrvoApiEvent
 * handler, narrowing each value to the type that operation takes. callOrvoHandler skips a null
 * handler and catches std::exception from the call; dispatchOrvoEvent wraps it and, after an ATS
 * sync, also triggers scheduler event 0.
 */
#include "core/EventDispatch.h"

#include <cstdint>
#include <exception>

#include "runtime/Log.h"
#include "runtime/Scheduler.h"

namespace {

// The low 32 bits read as a two's complement number, without implementation-defined casts.
int32_t low32Signed(unsigned long long value) {
    uint32_t low = static_cast<uint32_t>(value);
    if (low <= INT32_MAX) {
        return static_cast<int32_t>(low);
    }
    // Low words above INT32_MAX wrap to negatives by plain arithmetic: 0xFFFFFFFF gives 4294967295
    // - 4294967296 = -1.
    return static_cast<int32_t>(static_cast<int64_t>(low) - (INT64_C(1) << 32));
}

// Drops the high 32 bits: 0x100000005 gives 5.
unsigned int low32(unsigned long long value) { return static_cast<uint32_t>(value); }

void callHandler(IOrvoApiEvent& handler, int code, unsigned long long a, unsigned long long b,
                 unsigned long long c) {
    switch (code) {
        case EVENT_DDO_RECEIVED:
            // b is cut to its low 16 bits.
            handler.ddoReceived(low32Signed(a), static_cast<uint16_t>(b), c);
            break;
        case EVENT_DIN_ACCEPTED:
            handler.dinAccepted(a);
            break;
        case EVENT_FRISBEE_RECEIVED:
            handler.frisbeeReceived(a);
            break;
        case EVENT_NODE_STATE_RECEIVED:
            handler.nodeStateReceived(a);
            break;
        case EVENT_ATS_SYNC_COMPLETED:
            handler.atsSyncCompleted(a);
            break;
        case EVENT_FRISBEE_DPERF_COMPLETED:
            handler.frisbeeDperfCompleted(a, low32(b), low32(c));
            break;
        case EVENT_NETWORK_DISCOVERED:
            // c is read as signed first, so a negative link value survives the cast.
            handler.networkDiscovered(a, b, static_cast<link_t>(low32Signed(c)));
            break;
        case EVENT_NODE_CONNECTED_TO_NETWORK:
            handler.nodeConnectedToNetwork(a, b);
            break;
        case EVENT_STREAM_INFO_RECEIVED:
            // b keeps only its low 8 bits before becoming a stream_type.
            handler.streamInfoReceived(a, static_cast<stream_type>(static_cast<uint8_t>(b)), low32(c));
            break;
        // Codes without an operation are ignored silently.
        default:
            break;
    }
}

}  // namespace

void callOrvoHandler(IOrvoApiEvent* handler, int code, unsigned long long a, unsigned long long b,
                     unsigned long long c) {
    if (handler == nullptr) {
        return;
    }
    // The engine threads must outlive a faulty handler, and later events must still arrive.
    try {
        callHandler(*handler, code, a, b, c);
    } catch (const std::exception& e) {
        logError("Event handler error: %s\n", e.what());
    }
}

int dispatchOrvoEvent(IOrvoApiEvent* handler, int code, unsigned long long a, unsigned long long b,
                      unsigned long long c) {
    callOrvoHandler(handler, code, a, b, c);
    if (code == EVENT_ATS_SYNC_COMPLETED) {
        // Runs even when the handler is null or threw, since callOrvoHandler returns normally in
        // both cases.
        Scheduler::triggerEvents(0);
    }
    return 0;
}
