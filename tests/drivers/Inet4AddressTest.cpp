// The node's own IPv4 address: enableDriver refuses addresses that cannot name a listening
// socket (ill-formed hosts, ports beyond 65535, hosts that are not this machine's) with
// ERROR_CANNOT_INITIALIZE instead of wrapping the port or listening elsewhere, and the node
// listens on the host it was given, every local address only for 0.0.0.0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "api/OrvoAPI.h"
#include "drivers/Uri_Inet4.h"
#include "support/SocketTools.h"

namespace {

// Connects to host:port on loopback; 0 when it succeeded, else the error.
int connectError(const std::string& host, int port) {
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = inet4Address(host, static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    return errno;
}

std::string withPort(const std::string& text, int port) {
    std::string result = text;
    size_t at = result.find("PORT");
    return at == std::string::npos ? result : result.replace(at, 4, std::to_string(port));
}

TEST(Inet4Address, EnableDriverRefusesAddressesThatCannotBeListenedOn) {
    struct Case {
        link_t link;
        std::string address;  // PORT stands for a free loopback port
        orvo_error_t expected;
    };
    const Case cases[] = {
        {_LINK_INET4, "127.0.0.1:PORT", ERROR_NONE},
        {_LINK_INET4, "localhost:PORT", ERROR_NONE},
        {_LINK_INET4, "0.0.0.0:PORT", ERROR_NONE},
        {_LINK_INET4, "127.0.0.1:0", ERROR_NONE},  // a port the system picks
        // Ports beyond 65535, or not a number: never wrapped to 16 bits.
        {_LINK_INET4, "127.0.0.1:99999", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "127.0.0.1:65536", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "127.0.0.1:-1", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "127.0.0.1:12b", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "127.0.0.1:", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "127.0.0.1:99999999999999999999", ERROR_CANNOT_INITIALIZE},
        // Ill-formed hosts: not resolved at all.
        {_LINK_INET4, "1.2.3:PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "256.1.1.1:PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "bad_host:PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "-lead:PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "a..b:PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "two words:PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, std::string(64, 'a') + ":PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, ":PORT", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "127.0.0.1", ERROR_CANNOT_INITIALIZE},
        {_LINK_INET4, "", ERROR_CANNOT_INITIALIZE},
        // Well-formed, but no address of this machine (a documentation address).
        {_LINK_INET4, "192.0.2.1:PORT", ERROR_CANNOT_INITIALIZE},
        // A link without a driver stays what the table's refusal always was.
        {_LINK_BLE, "127.0.0.1:PORT", ERROR_UNKNOWN},
    };
    OrvoAPI api;
    for (const Case& c : cases) {
        std::string address = withPort(c.address, freeLoopbackPort());
        SCOPED_TRACE(address);
        EXPECT_EQ(api.enableDriver(c.link, address.c_str()), c.expected);
    }
}

TEST(Inet4Address, APortAlreadyTakenCannotInitialize) {
    OrvoAPI api;
    std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    ASSERT_EQ(api.enableDriver(_LINK_INET4, address.c_str()), ERROR_NONE);
    EXPECT_EQ(api.enableDriver(_LINK_INET4, address.c_str()), ERROR_CANNOT_INITIALIZE);
}

// 127.0.0.2 is a loopback address too on Linux: a node given 127.0.0.1 is not reachable there.
TEST(Inet4Address, TheNodeListensOnlyOnTheHostItWasGiven) {
    OrvoAPI api;
    int specific = freeLoopbackPort();
    ASSERT_EQ(api.enableDriver(_LINK_INET4, ("127.0.0.1:" + std::to_string(specific)).c_str()), ERROR_NONE);
    EXPECT_EQ(connectError("127.0.0.1", specific), 0);
    EXPECT_EQ(connectError("127.0.0.2", specific), ECONNREFUSED);

    int any = freeLoopbackPort();
    ASSERT_EQ(api.enableDriver(_LINK_INET4, ("0.0.0.0:" + std::to_string(any)).c_str()), ERROR_NONE);
    EXPECT_EQ(connectError("127.0.0.1", any), 0);
    EXPECT_EQ(connectError("127.0.0.2", any), 0);
}

TEST(Uri_Inet4, UsableAddressesNameAHostAndAPortUpTo65535) {
    struct Case {
        const char* text;
        bool usable;
    };
    const Case cases[] = {
        {"127.0.0.1:1", true},        {"10.1.2.3:65535", true},    {"localhost:4242", true},
        {"node-7.example.:80", true}, {"127.0.0.1:http", true},    {"0.0.0.0:9", true},
        {"127.0.0.1:0", true},        {"127.0.0.1:65536", false},  {"127.0.0.1:+80", false},
        {"127.0.0.1: 80", false},     {"127.0.0.1:8o", false},     {"1.2.3.4.5:80", false},
        {"01.2.3.4:80", false},       {"host-:80", false},         {"ho st:80", false},
        {"a.-b:1", false},            {"no-colon", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Uri_Inet4(c.text).isUsable(), c.usable);
    }
}

}  // namespace
