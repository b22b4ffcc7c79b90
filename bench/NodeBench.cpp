#include "NodeBench.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "api/OrvoAPI.h"
#include "messages/DDO.h"

namespace bench {

namespace {

constexpr unsigned short kEcho = 1;
constexpr unsigned short kStream = 2;
constexpr unsigned short kStreamDone = 3;
constexpr unsigned short kQuit = 4;
constexpr unsigned long long kProber = 1;
constexpr unsigned long long kEchoNode = 2;
constexpr unsigned kBudget = 16u * 1024 * 1024;

// Counts arrivals and lets the main thread wait for them.
class Arrivals : public IOrvoApiEvent {
public:
    explicit Arrivals(std::function<void(unsigned short, unsigned long long)> onData) : onData_(std::move(onData)) {}

    void ddoReceived(int, unsigned short typeset, unsigned long long origin) override {
        onData_(typeset, origin);
        std::lock_guard<std::mutex> guard(lock_);
        ++received_;
        changed_.notify_all();
    }
    void atsSyncCompleted(unsigned long long) override {}
    void dinAccepted(unsigned long long) override {}
    void frisbeeReceived(unsigned long long) override {}
    void nodeStateReceived(unsigned long long) override {}
    void frisbeeDperfCompleted(unsigned long long, unsigned int, unsigned int) override {}
    void networkDiscovered(unsigned long long, unsigned long long, link_t) override {}
    void nodeConnectedToNetwork(unsigned long long, unsigned long long) override {}
    void streamInfoReceived(unsigned long long, stream_type, unsigned int) override {}

    // Waits until at least count objects have arrived in all; false after the limit.
    bool waitFor(long count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return received_ >= count; });
    }

private:
    std::function<void(unsigned short, unsigned long long)> onData_;
    std::mutex lock_;
    std::condition_variable changed_;
    long received_ = 0;
};

void setUpNode(OrvoAPI& api, unsigned long long din, int ownPort, unsigned long long peer, int peerPort) {
    api.doInit(1, din);
    api.enableDriver(_LINK_INET4, ("127.0.0.1:" + std::to_string(ownPort)).c_str());
    api.map(peer, _LINK_INET4, ("127.0.0.1:" + std::to_string(peerPort)).c_str());
    api.setDDOPolicy(ddo_policy_retry_on_failure);
    api.setOptions(option_set_max_ddo_retry, 15);
    api.setOptions(option_set_ddo_tx_buffer_size, kBudget);
    api.setOptions(option_set_ddo_rx_buffer_size, kBudget);
}

// Pushes, waiting while the transmit budget is used up.
bool pushWhenRoom(OrvoAPI& api, unsigned long long din, DDO& ddo) {
    for (int tries = 0; tries < 200000; ++tries) {
        orvo_error_t code = api.push(din, &ddo);
        if (code == ERROR_NONE) {
            return true;
        }
        if (code != ERROR_TX_QUEUE_FULL) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

std::unique_ptr<DDO> pullOne(OrvoAPI& api, unsigned long long din) {
    DDO* out = nullptr;
    return api.pull(din, &out) == ERROR_NONE ? std::unique_ptr<DDO>(out) : nullptr;
}

}  // namespace

int runEchoNode(const NodeRun& run, int resultFd) {
    OrvoAPI* apiHandle = nullptr;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool quit = false;
    long streamed = 0;
    // Runs on the engine's receive thread: pull at once, echo or count.
    Arrivals handler([&](unsigned short typeset, unsigned long long origin) {
        std::unique_ptr<DDO> ddo = pullOne(*apiHandle, origin);
        if (!ddo) {
            return;
        }
        if (typeset == kEcho) {
            apiHandle->push(origin, ddo.get());
        } else if (typeset == kStream && ++streamed == run.streamed) {
            DDO done(kStreamDone);
            apiHandle->push(origin, &done);
        } else if (typeset == kQuit) {
            std::lock_guard<std::mutex> guard(doneLock);
            quit = true;
            doneSignal.notify_all();
        }
    });
    OrvoAPI api(&handler);
    apiHandle = &api;
    setUpNode(api, kEchoNode, run.echoPort, kProber, run.proberPort);
    api.doPerform(PERFORM_CORE_THREAD);
    announceReady(resultFd);
    std::unique_lock<std::mutex> guard(doneLock);
    doneSignal.wait_for(guard, std::chrono::seconds(120), [&] { return quit; });
    guard.unlock();
    api.doEnd();
    return quit ? 0 : 1;
}

int runProberNode(const NodeRun& run, int resultFd) {
    std::mutex lock;
    std::condition_variable signal;
    long echoes = 0;
    bool streamDone = false;
    Arrivals handler([&](unsigned short typeset, unsigned long long) {
        std::lock_guard<std::mutex> guard(lock);
        if (typeset == kEcho) {
            ++echoes;
        } else if (typeset == kStreamDone) {
            streamDone = true;
        }
        signal.notify_all();
    });
    OrvoAPI api(&handler);
    setUpNode(api, kProber, run.proberPort, kEchoNode, run.echoPort);
    api.doPerform(PERFORM_CORE_THREAD);

    std::vector<unsigned char> bytes = payload(run.payloadSize);
    DDO echo(kEcho);
    echo.setPayload(bytes.data(), run.payloadSize);
    auto roundTrip = [&](long expected) {
        if (!pushWhenRoom(api, kEchoNode << 48, echo)) {
            return false;
        }
        std::unique_lock<std::mutex> guard(lock);
        bool back = signal.wait_for(guard, std::chrono::seconds(20), [&] { return echoes >= expected; });
        guard.unlock();
        return back && pullOne(api, kEchoNode << 48) != nullptr;
    };
    // The first object also waits for the clock exchange between the two nodes.
    long done = 0;
    for (int warm = 0; warm < 5; ++warm) {
        if (!roundTrip(++done)) {
            return 1;
        }
    }
    std::vector<double> rtt;
    for (int i = 0; i < run.roundTrips; ++i) {
        Clock::time_point start = Clock::now();
        if (!roundTrip(++done)) {
            return 1;
        }
        rtt.push_back(secondsSince(start) * 1000.0);
    }
    Summary s = summarise(rtt);
    report(resultFd, "rtt_median_ms", s.median);
    report(resultFd, "rtt_p99_ms", s.p99);

    DDO chunk(kStream);
    chunk.setPayload(bytes.data(), run.payloadSize);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < run.streamed; ++i) {
        if (!pushWhenRoom(api, kEchoNode << 48, chunk)) {
            return 1;
        }
    }
    std::unique_lock<std::mutex> guard(lock);
    bool finished = signal.wait_for(guard, std::chrono::seconds(120), [&] { return streamDone; });
    guard.unlock();
    if (!finished) {
        return 1;
    }
    double seconds = secondsSince(start);
    report(resultFd, "objects_per_s", run.streamed / seconds);
    report(resultFd, "mb_per_s", static_cast<double>(run.streamed) * run.payloadSize / seconds / 1e6);

    DDO quit(kQuit);
    pushWhenRoom(api, kEchoNode << 48, quit);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    api.doEnd();
    return 0;
}

}  // namespace bench
