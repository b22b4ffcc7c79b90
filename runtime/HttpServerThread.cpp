// The serving thread of an HTTP server, and how listening addresses are read.
#include "runtime/HttpServerThread.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>

namespace {

// How long start waits for the server's thread to take up listening.
constexpr auto kStartBound = std::chrono::seconds(10);

}  // namespace

bool splitListenAddress(const std::string& address, std::string& host, int& port) {
    size_t colon = address.rfind(':');
    host = colon == std::string::npos ? std::string() : address.substr(0, colon);
    std::string digits = colon == std::string::npos ? address : address.substr(colon + 1);
    if (host.empty()) {
        host = "127.0.0.1";
    }
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    return port <= 65535;
}

bool HttpServerThread::start(const std::string& host, int port) {
    if (running()) {
        return false;
    }
    // The library's default also sets SO_REUSEPORT, which would let a second server share a
    // port already taken: a restart may reuse the port, nothing else may.
    server_.set_socket_options([](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    int bound = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        return false;
    }
    ended_.store(false);
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        ended_.store(true);
    });
    auto until = std::chrono::steady_clock::now() + kStartBound;
    while (!server_.is_running() && !ended_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_.is_running()) {
        stop();
        return false;
    }
    port_ = bound;
    return true;
}

void HttpServerThread::stop() {
    if (!running()) {
        return;
    }
    // Asked again until the thread ends: a stop before the server listens does nothing.
    while (!ended_.load()) {
        server_.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    port_ = 0;
}
