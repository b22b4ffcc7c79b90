/*
 * Wraps `ip` commands to add and delete network namespaces, run programs or a thread inside one,
 * and build a test subnet. TestSubnet first makes a bridge namespace holding br0, then one host
 * namespace per index, each tied to the bridge by a veth pair whose host end becomes eth0 with its
 * own address. Building stops at the first failing step, and ready_ keeps the outcome. Each
 * namespace is deleted by its own destructor, but only when its creation succeeded.
 */
#include "support/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/ChildProcess.h"

namespace {

bool runIp(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return runProgram(args) == 0;
}

}  // namespace

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
    created_ = runIp({"netns", "add", name_});
}

NetNamespace::~NetNamespace() {
    // A namespace that could not be added, for example because the name was taken, is left alone.
    if (created_) {
        runIp({"netns", "del", name_});
    }
}

std::string NetNamespace::uniqueName() {
    static std::atomic<int> counter{0};
    // The process id keeps runs apart, and the counter keeps calls apart: the second call in
    // process 4242 gives "orvo4242n1".
    return "orvo" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"-n", name_};
    full.insert(full.end(), args.begin(), args.end());
    return runIp(full);
}

std::vector<std::string> NetNamespace::execCommand(const std::vector<std::string>& program) const {
    std::vector<std::string> command{"ip", "netns", "exec", name_};
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

bool NetNamespace::runInside(const std::function<void()>& fn) const {
    bool joined = false;
    std::thread worker([&] {
        // setns changes only the calling thread's network namespace, so a fresh thread joins it
        // and the caller's threads stay where they were.
        int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // joined is read only after join(), which orders this write before that read.
        joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (joined) {
            fn();
        }
    });
    worker.join();
    return joined;
}

std::string TestSubnet::unsupportedReason() {
    if (::geteuid() != 0) {
        return "network namespaces need root";
    }
    if (runProgram({"ip", "-V"}) != 0) {
        return "the ip tool is missing";
    }
    return "";
}

std::string TestSubnet::hostAddress(int index) {
    return "198.51.100." + std::to_string(index + 1);
}

TestSubnet::TestSubnet(int hosts) {
    prefix_ = NetNamespace::uniqueName();
    bridge_ = std::make_unique<NetNamespace>(prefix_ + "br");
    ready_ = bridge_->created() && bridge_->ip({"link", "add", "br0", "type", "bridge"}) &&
             bridge_->ip({"link", "set", "br0", "up"});
    // The loop ends at the first host that fails, so later hosts are never made.
    for (int index = 0; ready_ && index < hosts; ++index) {
        ready_ = addHost(index);
    }
}

bool TestSubnet::addHost(int index) {
    hosts_.push_back(std::make_unique<NetNamespace>(prefix_ + "h" + std::to_string(index)));
    const NetNamespace& host = *hosts_.back();
    std::string port = "p" + std::to_string(index);
    // The veth peer is created directly inside the host namespace as eth0, while port pN stays in
    // the bridge namespace on br0. "brd +" derives the broadcast address from the /24, which gives
    // 198.51.100.255.
    return host.created() &&
           bridge_->ip({"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                        host.name()}) &&
           bridge_->ip({"link", "set", port, "master", "br0"}) &&
           bridge_->ip({"link", "set", port, "up"}) &&
           host.ip({"addr", "add", hostAddress(index) + "/24", "brd", "+", "dev", "eth0"}) &&
           host.ip({"link", "set", "eth0", "up"}) && host.ip({"link", "set", "lo", "up"});
}
