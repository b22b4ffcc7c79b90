// Network namespaces made by a test with `ip netns`, removed again with their objects, and
// TestSubnet: host namespaces joined by veth pairs on one bridge in 198.51.100.0/24.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NetNamespace {
public:
    explicit NetNamespace(std::string name);
    // A name prefix that no other run, and no other call in this process, hands out.
    static std::string uniqueName();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    ~NetNamespace();

    bool created() const { return created_; }
    const std::string& name() const { return name_; }

    // Runs `ip -n <name> <args>`; true when it succeeded.
    bool ip(const std::vector<std::string>& args) const;

    // The command line that runs the program inside: ip netns exec <name> program...
    std::vector<std::string> execCommand(const std::vector<std::string>& program) const;

    // Runs fn on a thread of its own that has joined the namespace; sockets fn opens stay in
    // it. False (and fn not run) when the thread could not join.
    bool runInside(const std::function<void()>& fn) const;

private:
    std::string name_;
    bool created_ = false;
};

class TestSubnet {
public:
    // Why a subnet cannot be built here (not root, no `ip`); empty when it can.
    static std::string unsupportedReason();

    // Host i (from 0) gets address 198.51.100.<i + 1>/24 on its interface eth0. Names are
    // unique (NetNamespace::uniqueName), so runs and subnets never meet.
    explicit TestSubnet(int hosts);

    bool ready() const { return ready_; }
    const NetNamespace& host(int index) const { return *hosts_.at(index); }
    static std::string hostAddress(int index);
    static const char* broadcastAddress() { return "198.51.100.255"; }

private:
    bool addHost(int index);

    std::string prefix_;
    std::unique_ptr<NetNamespace> bridge_;
    std::vector<std::unique_ptr<NetNamespace>> hosts_;  // destroyed before the bridge
    bool ready_ = false;
};
