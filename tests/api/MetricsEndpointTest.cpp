// The metrics endpoint from a C++ application: where it listens, that it serves the figures
// over real loopback HTTP while it runs and nothing once stopped, and the addresses it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/MetricsEndpoint.h"
#include "api/OrvoAPI.h"
#include "runtime/HttpServerThread.h"
#include "support/SocketTools.h"

namespace {

// The whole answer to one GET on a connection of its own (the server closes it after).
std::string httpGet(int port, const std::string& path) {
    // An empty string means the connect failed, which makes the callers' prefix checks fail.
    int fd = connectToLoopback(port);
    if (fd < 0) {
        return "";
    }
    // Connection: close makes the server end the connection, so the read loop below stops at end
    // of file instead of waiting for more.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace

TEST(ListenAddress, HostDefaultsToLoopbackAndPortsAreChecked) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"9464", true, "127.0.0.1", 9464},
        {":0", true, "127.0.0.1", 0},                 {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},               {"host:port", false, "", 0},
        {"123456", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starts at -1 so a valid parse must set it, even to 0.
        int port = -1;
        ASSERT_EQ(splitListenAddress(c.text, host, port), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(MetricsEndpoint, ServesTheFiguresWhileItRunsAndNothingOnceStopped) {
    OrvoAPI api;
    ASSERT_EQ(api.enableDriver(_LINK_INET4, "127.0.0.1:0"), ERROR_NONE);
    // doInit(1, 4) gives the SID and DIN whose user parts appear as 0x0001… and 0x0004… in the
    // figures below.
    ASSERT_EQ(api.doInit(1, 4), ERROR_NONE);
    // Mapping DIN 5 to a free loopback port where nothing answers gives a peer with 0 connections.
    ASSERT_EQ(api.map(5, _LINK_INET4, ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str()), ERROR_NONE);
    MetricsEndpoint endpoint(api);
    // Port 0 lets the system choose; port() reports the one actually bound.
    ASSERT_EQ(endpoint.start("0"), ERROR_NONE);
    int port = endpoint.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(endpoint.start("0"), ERROR_THREADS_ALREADY_STARTED);

    std::string metrics = httpGet(port, "/metrics");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200", 0), 0u) << metrics;
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("orvo_node_info{din=\"0x0004000000000000\",sid=\"0x0001000000000000\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("orvo_peer_connections{din=\"0x0005000000000000\"} 0\n"), std::string::npos) << metrics;
    std::string state = httpGet(port, "/state.json");
    // state.json writes the same peer DIN in decimal: 5 << 48 = 1407374883553280.
    EXPECT_NE(state.find("\"peers\":[{\"din\":1407374883553280,\"state\":\"disconnected\""), std::string::npos)
        << state;
    EXPECT_EQ(httpGet(port, "/other").rfind("HTTP/1.1 404", 0), 0u);

    endpoint.stop();
    // After stop, port() goes back to 0 and the old port no longer accepts connections.
    EXPECT_EQ(endpoint.port(), 0);
    EXPECT_LT(connectToLoopback(port), 0);
    ASSERT_EQ(endpoint.start("127.0.0.1:0"), ERROR_NONE);  // and again after a stop
    EXPECT_EQ(httpGet(endpoint.port(), "/metrics").rfind("HTTP/1.1 200", 0), 0u);
}

TEST(MetricsEndpoint, RefusesAddressesItCannotListenOn) {
    OrvoAPI api;
    MetricsEndpoint taken(api);
    ASSERT_EQ(taken.start("0"), ERROR_NONE);
    // Out of range, not numeric, a host the test expects not to bind, and the port taken already
    // listens on.
    for (std::string address : {std::string("127.0.0.1:70000"), std::string("127.0.0.1:x"),
                                std::string("192.0.2.1:0"), "127.0.0.1:" + std::to_string(taken.port())}) {
        MetricsEndpoint endpoint(api);
        EXPECT_EQ(endpoint.start(address), ERROR_CANNOT_INITIALIZE) << address;
        // A failed start leaves port() at 0.
        EXPECT_EQ(endpoint.port(), 0) << address;
    }
}
