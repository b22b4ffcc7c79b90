// An application built against an installed liborvo: runs a node on the loopback port given
// as its argument, sends a data object to itself, pulls it back and prints what it saw.
// Exits 0 only when every step worked.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "api/OrvoAPI.h"
#include "messages/DDO.h"

namespace {

constexpr unsigned short kTypeset = 42;

// Event sink of the node: only ddoReceived acts, and the other overrides do nothing. ddoReceived
// can run on another thread while main waits, so the flag is guarded by lock_ and announced
// through changed_.
class Arrivals : public IOrvoApiEvent {
public:
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override {
        std::lock_guard<std::mutex> guard(lock_);
        std::printf("arrived %d bytes of typeset %u from %llu\n", size, typeset, origin);
        arrived_ = true;
        changed_.notify_all();
    }
    bool waitForArrival() {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate covers an arrival before the wait began and spurious wakeups; the result
        // is false when 10 seconds pass without one.
        return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return arrived_; });
    }

    void dinAccepted(unsigned long long) override {}
    void frisbeeReceived(unsigned long long) override {}
    void nodeStateReceived(unsigned long long) override {}
    void atsSyncCompleted(unsigned long long) override {}
    void frisbeeDperfCompleted(unsigned long long, unsigned int, unsigned int) override {}
    void networkDiscovered(unsigned long long, unsigned long long, link_t) override {}
    void nodeConnectedToNetwork(unsigned long long, unsigned long long) override {}
    void streamInfoReceived(unsigned long long, stream_type, unsigned int) override {}

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool arrived_ = false;
};

// Prints the failed step and its code, and returns 1 so that main exits with 1.
int fail(const char* step, int code) {
    std::printf("FAILED %s: %d\n", step, code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <loopback port>\n", argv[0]);
        return 2;
    }
    Arrivals events;
    OrvoAPI api(&events, "install-check");
    std::printf("version %s\n", api.getVersion());

    const std::string address = std::string("127.0.0.1:") + argv[1];
    if (orvo_error_t code = api.enableDriver(_LINK_INET4, address.c_str()); code != ERROR_NONE) {
        return fail("enableDriver", code);
    }
    if (orvo_error_t code = api.doInit(1, 2); code != ERROR_NONE) {
        return fail("doInit", code);
    }
    if (int code = api.doPerform(PERFORM_CORE_THREAD); code != ERROR_NONE) {
        return fail("doPerform", code);
    }
    const node_info_t status = api.getStatus();
    std::printf("status sid %llu din %llu\n", static_cast<unsigned long long>(status.sid),
                static_cast<unsigned long long>(status.din));

    const char text[] = "hello";
    DDO out(kTypeset);
    out.setPayload(text, sizeof text - 1);
    // The object is pushed to the node's own DIN, so it comes back through the loopback driver and
    // raises ddoReceived.
    if (orvo_error_t code = api.push(status.din, &out); code != ERROR_NONE) {
        return fail("push", code);
    }
    if (!events.waitForArrival()) {
        return fail("waiting for the object", -1);
    }
    DDO* pulled = nullptr;
    if (orvo_error_t code = api.pull(status.din, &pulled); code != ERROR_NONE || pulled == nullptr) {
        return fail("pull", code);
    }
    // The pulled object is owned from here and freed on every return path.
    std::unique_ptr<DDO> in(pulled);
    // The string is sized from the payload; printing it with c_str stops at the first NUL, and
    // "hello" has none.
    std::string payload(in->getPayloadSize(), '\0');
    in->getPayloadAsBinary(reinterpret_cast<unsigned char*>(payload.data()), 0, in->getPayloadSize());
    std::printf("pulled typeset %u payload %s\n", in->getTypeset(), payload.c_str());
    // doEnd's code is not kept, so a failure there is reported as -1.
    return api.doEnd() == ERROR_NONE ? 0 : fail("doEnd", -1);
}
