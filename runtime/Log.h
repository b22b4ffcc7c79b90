// Log: the one way out for every text the library prints. By default a diagnostic goes to
// standard output and an error to standard error, as printf would write them; an application
// may install a sink of its own instead, or silence the library.
#pragma once

#include <functional>

// What a printed text is, which is also where it goes by default.
enum orvo_log_kind_t {
    ORVO_LOG_DIAGNOSTIC = 0,  // standard output
    ORVO_LOG_ERROR = 1,       // standard error
};

// Receives each text whole, with its final newline, on whatever thread printed it (the
// engine's threads included), possibly from several threads at once.
using orvo_log_sink_t = std::function<void(orvo_log_kind_t kind, const char* text)>;

// Sends every later text to sink; an empty sink brings back the standard streams. Safe while
// other threads print: a call of the previous sink already under way may still end after
// this returns (the sink object is kept alive until then). Exceptions out of a sink are
// dropped, and a text printed by a sink itself goes to the standard streams.
void setOrvoLogSink(orvo_log_sink_t sink);
// Drops every later text, until setOrvoLogSink.
void silenceOrvoLog();
// Writes text to the standard stream of its kind, as the library does when no sink is set.
void writeOrvoLogDefault(orvo_log_kind_t kind, const char* text);

#if defined(__GNUC__)
#define ORVO_LOG_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define ORVO_LOG_FORMAT
#endif

// While one lives on a thread, the texts that thread prints are kept and delivered when the
// last one ends. Declared before a lock guard, it has a text printed under the lock reach the
// sink (application code, which may call back into the node) once the lock is let go.
class OrvoLogDeferral {
public:
    OrvoLogDeferral();
    ~OrvoLogDeferral();
    OrvoLogDeferral(const OrvoLogDeferral&) = delete;
    OrvoLogDeferral& operator=(const OrvoLogDeferral&) = delete;
};

// The library's print calls: printf-style, each call one whole text.
void logDiagnostic(const char* format, ...) ORVO_LOG_FORMAT;
void logError(const char* format, ...) ORVO_LOG_FORMAT;

#undef ORVO_LOG_FORMAT
