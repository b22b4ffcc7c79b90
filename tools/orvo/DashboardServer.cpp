// The dashboard's web server on Debian's cpp-httplib: a reading thread keeps the history and
// wakes the event streams of the open pages.
#include "DashboardServer.h"

#include <httplib.h>

#include <chrono>

#include "DashboardAssets.h"
#include "ExitCodes.h"
#include "runtime/HttpServerThread.h"

namespace orvo {
namespace cli {

namespace {

// Five minutes of readings at the default interval.
constexpr size_t kSamplesKept = 300;
// A page's stream gets a comment at least this often, so that a closed page is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(5);

// dump(-1) gives one-line JSON, so the data stays on a single "data:" line, and the blank line
// ends the event. Invalid UTF-8 is replaced instead of throwing.
std::string event(const char* name, const Record& data) {
    return std::string("event: ") + name + "\ndata: " + data.dump(-1, ' ', false, Record::error_handler_t::replace) +
           "\n\n";
}

}  // namespace

DashboardServer::DashboardServer(StateSource& source, unsigned intervalMs)
    : source_(source), intervalMs_(intervalMs), history_(kSamplesKept) {}

DashboardServer::~DashboardServer() { stop(); }

// The routes exist before serving starts. If listening fails, stop() joins the already running
// reader before the error is thrown.
int DashboardServer::start(const std::string& address) {
    std::string host;
    int port = 0;
    if (!splitListenAddress(address, host, port)) {
        throw ToolError(kExitUsage, "not HOST:PORT: " + address);
    }
    http_ = std::make_unique<httplib::Server>();
    routes();
    reader_ = std::thread([this] { readLoop(); });
    serving_ = std::make_unique<HttpServerThread>(*http_);
    if (!serving_->start(host, port)) {
        stop();
        throw ToolError(kExitSetup, "cannot serve the dashboard on " + address);
    }
    return serving_->port();
}

// stopping_ is set under the lock, so that readLoop and nextEvent, which wait on changed_, see it
// when woken. stop() can run twice (from a failed start and the destructor) because the join
// depends on joinable().
void DashboardServer::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    serving_.reset();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void DashboardServer::routes() {
    for (const DashboardAsset& asset : dashboardAssets()) {
        std::string path = asset.path;
        // Each handler holds its own copy of the asset; index.html is served at "/".
        http_->Get(path == "/index.html" ? "/" : path, [asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset.content, asset.type);
        });
    }
    http_->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        // The per-page cursor and first-call flag are shared pointers, so they survive copies of
        // the provider between its calls.
        auto seen = std::make_shared<uint64_t>(0);
        auto first = std::make_shared<bool>(true);
        response.set_chunked_content_provider("text/event-stream", [this, seen, first](size_t, httplib::DataSink& sink) {
            // Only a page's first call puts the history event before the next update, so a new
            // page gets the kept samples and failures first.
            std::string text = *first ? historyEvent() : std::string();
            *first = false;
            std::optional<std::string> next = nextEvent(*seen);
            if (!next) {
                // Returning false ends this page's stream once the server is stopping.
                return false;
            }
            text += *next;
            return sink.write(text.data(), text.size());
        });
    });
}

void DashboardServer::readLoop() {
    auto started = std::chrono::steady_clock::now();
    // The lock is held all the time except while the source is read, so a slow read never blocks
    // the streams; wait_for releases it between readings.
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        guard.unlock();
        std::optional<Record> state = source_.read();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        guard.lock();
        lastUpdate_ = event("update", history_.add(seconds, state, source_.name()));
        // readings_ only grows; each stream compares it with its own seen count.
        ++readings_;
        changed_.notify_all();
        // Sleeps for the interval, but wakes at once when stop() sets stopping_.
        changed_.wait_for(guard, std::chrono::milliseconds(intervalMs_), [this] { return stopping_; });
    }
}

std::optional<std::string> DashboardServer::nextEvent(uint64_t& seen) {
    std::unique_lock<std::mutex> guard(lock_);
    // With no new reading within kKeepAlive (5 s), a comment is written instead, and the write
    // fails on a closed page. A page that fell behind gets only the latest update, because seen
    // jumps to readings_.
    changed_.wait_for(guard, kKeepAlive, [&] { return stopping_ || readings_ != seen; });
    if (stopping_) {
        return std::nullopt;
    }
    if (readings_ == seen) {
        return std::string(": waiting for the next reading\n\n");
    }
    seen = readings_;
    return lastUpdate_;
}

std::string DashboardServer::historyEvent() {
    std::lock_guard<std::mutex> guard(lock_);
    return event("history", history_.history());
}

}  // namespace cli
}  // namespace orvo
