#include "runtime/Log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Route {
    std::mutex lock;
    std::shared_ptr<const orvo_log_sink_t> sink;  // null: the standard streams
};

// Never destroyed: engine threads may still print while static objects go at process exit.
Route& route() {
    static Route* const instance = new Route;
    return *instance;
}

// Set while a sink runs on this thread, so that what it prints cannot come back to it.
thread_local bool inSink = false;

// Texts kept while deferrals live on this thread.
struct Deferred {
    int depth = 0;
    std::vector<std::pair<orvo_log_kind_t, std::string>> texts;
};
thread_local Deferred deferred;

void install(std::shared_ptr<const orvo_log_sink_t> sink) {
    Route& r = route();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sink = std::move(sink);
}

void deliver(orvo_log_kind_t kind, const char* text) {
    if (deferred.depth > 0) {
        deferred.texts.emplace_back(kind, text);
        return;
    }
    std::shared_ptr<const orvo_log_sink_t> sink;
    if (!inSink) {
        Route& r = route();
        std::lock_guard<std::mutex> guard(r.lock);
        sink = r.sink;
    }
    if (!sink) {
        writeOrvoLogDefault(kind, text);
        return;
    }
    inSink = true;
    try {
        (*sink)(kind, text);
    } catch (...) {
        // A sink's failure must not unwind into the engine thread that printed.
    }
    inSink = false;
}

void format(orvo_log_kind_t kind, const char* pattern, va_list args) {
    char small[256];
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, pattern, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        deliver(kind, small);
        return;
    }
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&large[0], large.size(), pattern, again);
    va_end(again);
    deliver(kind, large.c_str());
}

}  // namespace

void setOrvoLogSink(orvo_log_sink_t sink) {
    install(sink ? std::make_shared<const orvo_log_sink_t>(std::move(sink)) : nullptr);
}

void silenceOrvoLog() {
    install(std::make_shared<const orvo_log_sink_t>([](orvo_log_kind_t, const char*) {}));
}

void writeOrvoLogDefault(orvo_log_kind_t kind, const char* text) {
    std::fputs(text, kind == ORVO_LOG_ERROR ? stderr : stdout);
}

void logDiagnostic(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    format(ORVO_LOG_DIAGNOSTIC, pattern, args);
    va_end(args);
}

void logError(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    format(ORVO_LOG_ERROR, pattern, args);
    va_end(args);
}

OrvoLogDeferral::OrvoLogDeferral() { ++deferred.depth; }

OrvoLogDeferral::~OrvoLogDeferral() {
    if (--deferred.depth > 0) {
        return;
    }
    std::vector<std::pair<orvo_log_kind_t, std::string>> texts;
    texts.swap(deferred.texts);
    for (const auto& text : texts) {
        deliver(text.first, text.second.c_str());
    }
}
