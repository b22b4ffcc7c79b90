/*
 * Runs each benchmark role as one OrvoAPI node: an echo node, a measuring node and an idle node.
 * Each role builds its event object first, hands it to the OrvoAPI constructor, attaches the API
 * back to it, configures the node and only then starts the engine with doPerform, so that
 * ddoReceived can already pull. Data goes from NodeProber::send through push to the echo node's
 * DIN. There DataEvents pulls it on the engine thread and EchoNode either pushes it straight back
 * or counts it. Back on the measuring node, Arrivals queues each object under a mutex and
 * condition variable until NodeProber::receive takes it. The echo node's StreamTally is shared by
 * the engine thread and the role's main loop, so every access to it holds lock_.
 */
#include "NodeBench.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/OrvoAPI.h"
#include "messages/DDO.h"

namespace bench {

namespace {

// 16 MiB, that is 16777216 bytes, used as both the transmit and the receive buffer size.
constexpr unsigned kBudget = 16u * 1024 * 1024;
constexpr double kEchoSeconds = 20;  // how long an echo may wait for room in the send queue

// Puts the node number into the top 16 bits of the 64-bit value and leaves the low 48 bits zero;
// number 1 gives 281474976710656 (2^48).
unsigned long long fullDin(unsigned long long number) { return number << 48; }

void setUpNode(OrvoAPI& api, unsigned long long number, int ownPort, unsigned long long peer, int peerPort,
               bool discovery) {
    // The 1 passed here matches the network 1 named next to the node numbers in NodeBench.h.
    api.doInit(1, number);
    api.enableDriver(_LINK_INET4, ("127.0.0.1:" + std::to_string(ownPort)).c_str());
    // Only a node given a peer port maps its peer; the idle node passes 0 and maps nothing.
    if (peerPort > 0) {
        api.map(peer, _LINK_INET4, ("127.0.0.1:" + std::to_string(peerPort)).c_str());
    }
    api.setDiscoveryState(discovery ? discovery_full : discovery_off);
    // Data to a node whose clock is not yet synchronised is refused once and retried.
    api.setDDOPolicy(ddo_policy_retry_on_failure);
    // Caps the retries that the retry-on-failure policy above allows.
    api.setOptions(option_set_max_ddo_retry, 15);
    api.setOptions(option_set_ddo_tx_buffer_size, kBudget);
    api.setOptions(option_set_ddo_rx_buffer_size, kBudget);
}

// Pushes, waiting while the transmit budget is used up; false when the limit passes first or
// the push is refused for another reason.
bool pushWhenRoom(OrvoAPI& api, unsigned long long din, DDO& ddo, Clock::time_point limit) {
    // The limit is checked only after a push has failed, so at least one push is tried even when
    // the limit has already passed; only a full transmit queue is retried, about every 50 µs.
    for (;;) {
        orvo_error_t code = api.push(din, &ddo);
        if (code == ERROR_NONE) {
            return true;
        }
        if (code != ERROR_TX_QUEUE_FULL || Clock::now() >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Every event but ddoReceived is of no interest here. Each arrival is pulled at once, on the
// engine's thread, and handed to arrived().
class DataEvents : public IOrvoApiEvent {
public:
    void attach(OrvoAPI& api) { api_ = &api; }

    // The api_ check drops an arrival that comes before attach(); the pulled object is wrapped in
    // a unique_ptr, so it is deleted once arrived() returns unless arrived() keeps it.
    void ddoReceived(int, unsigned short, unsigned long long origin) override {
        DDO* out = nullptr;
        if (api_ != nullptr && api_->pull(origin, &out) == ERROR_NONE && out != nullptr) {
            arrived(std::unique_ptr<DDO>(out), origin);
        }
    }
    void atsSyncCompleted(unsigned long long) override {}
    void dinAccepted(unsigned long long) override {}
    void frisbeeReceived(unsigned long long) override {}
    void nodeStateReceived(unsigned long long) override {}
    void frisbeeDperfCompleted(unsigned long long, unsigned int, unsigned int) override {}
    void networkDiscovered(unsigned long long, unsigned long long, link_t) override {}
    void nodeConnectedToNetwork(unsigned long long, unsigned long long) override {}
    void streamInfoReceived(unsigned long long, stream_type, unsigned int) override {}

protected:
    virtual void arrived(std::unique_ptr<DDO> ddo, unsigned long long origin) = 0;
    // Dereferences api_ without a check, so attach() must have run before any subclass calls this.
    OrvoAPI& api() { return *api_; }

private:
    OrvoAPI* api_ = nullptr;
};

// The echo node: sends echo objects straight back from the engine's thread and counts a push
// series; the report goes out from whichever thread sees it due first.
class EchoNode : public DataEvents {
public:
    // Called from the engine thread after each tallied arrival and from runNodeEcho's loop.
    // takeReport runs under the lock and finishes the tally, so only one of the two threads sends
    // a given report. The lock is released before the push, which may wait up to kEchoSeconds, so
    // that arrivals are not held up meanwhile.
    void reportIfDue(unsigned long long din) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!tally_.due()) {
            return;
        }
        Bytes body = tally_.takeReport();
        guard.unlock();
        DDO report(static_cast<unsigned short>(Kind::StreamReport));
        report.setPayload(body.data(), static_cast<unsigned>(body.size()));
        pushWhenRoom(api(), din, report, after(kEchoSeconds));
    }

protected:
    void arrived(std::unique_ptr<DDO> ddo, unsigned long long origin) override {
        // A typeset that is not one of the expected kinds returns without touching the tally.
        switch (static_cast<Kind>(ddo->getTypeset())) {
            case Kind::Echo:
                // The received object itself is pushed back to its origin, and the return skips
                // the report check because the tally is unchanged.
                pushWhenRoom(api(), origin, *ddo, after(kEchoSeconds));
                return;
            case Kind::StreamBegin: {
                std::lock_guard<std::mutex> guard(lock_);
                tally_.begin(ddo->payloadData(), ddo->getPayloadSize());
                break;
            }
            case Kind::Stream: {
                std::lock_guard<std::mutex> guard(lock_);
                tally_.arrived();
                break;
            }
            default:
                return;
        }
        // Checking right after begin or arrived lets the last object of a series send the report
        // at once instead of waiting for the main loop's next pass.
        reportIfDue(origin);
    }

private:
    std::mutex lock_;
    StreamTally tally_;
};

// The measuring node's arrivals, queued for the measuring thread.
class Arrivals : public DataEvents {
public:
    // The predicate form covers spurious wake-ups; null is returned only when the limit passes
    // with the queue still empty.
    std::unique_ptr<DDO> next(Clock::time_point limit) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_until(guard, limit, [&] { return !queue_.empty(); })) {
            return nullptr;
        }
        std::unique_ptr<DDO> first = std::move(queue_.front());
        queue_.pop_front();
        return first;
    }

protected:
    void arrived(std::unique_ptr<DDO> ddo, unsigned long long) override {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(ddo));
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<DDO>> queue_;
};

// Every send goes to the echo node's full DIN, and the object built by load() is pushed again on
// every send of a series.
class NodeProber : public Prober {
public:
    NodeProber(OrvoAPI& api, Arrivals& arrivals) : api_(api), arrivals_(arrivals) {}

    void load(Kind kind, const Bytes& body) override {
        loaded_ = std::make_unique<DDO>(static_cast<unsigned short>(kind));
        loaded_->setPayload(body.data(), static_cast<unsigned>(body.size()));
    }
    bool send(Clock::time_point limit) override { return pushWhenRoom(api_, fullDin(kEchoNumber), *loaded_, limit); }
    bool receive(Kind kind, Bytes* body, Clock::time_point limit) override {
        std::unique_ptr<DDO> ddo = arrivals_.next(limit);
        // An object of the wrong kind is still taken off the queue and discarded, and the call
        // then fails.
        if (!ddo || ddo->getTypeset() != static_cast<unsigned short>(kind)) {
            return false;
        }
        if (body != nullptr) {
            body->resize(ddo->getPayloadSize());
            ddo->getPayloadAsBinary(body->data(), 0, ddo->getPayloadSize());
        }
        return true;
    }

private:
    OrvoAPI& api_;
    Arrivals& arrivals_;
    std::unique_ptr<DDO> loaded_;
};

}  // namespace

// announceReady comes only after the engine is running, so the measuring side does not start
// before the echo node can answer. The loop asks for stop with a 20 ms wait, which bounds how late
// a deadline-cut report goes out.
int runNodeEcho(const Plan& plan, const RoleIo& io) {
    EchoNode echo;
    OrvoAPI api(&echo);
    echo.attach(api);
    setUpNode(api, kEchoNumber, plan.echoPort, kProberNumber, plan.proberPort, plan.discovery);
    api.doPerform(PERFORM_CORE_THREAD);
    announceReady(io);
    // A series cut by its deadline is reported from here.
    while (!stopRequested(io, std::chrono::milliseconds(20))) {
        echo.reportIfDue(fullDin(kProberNumber));
    }
    api.doEnd();
    return 0;
}

// Unlike the echo role this one announces nothing itself; runProbe's code is returned after the
// engine has ended.
int runNodeProber(const Plan& plan, const RoleIo& io) {
    Arrivals arrivals;
    OrvoAPI api(&arrivals);
    arrivals.attach(api);
    setUpNode(api, kProberNumber, plan.proberPort, kEchoNumber, plan.echoPort, plan.discovery);
    api.doPerform(PERFORM_CORE_THREAD);
    NodeProber prober(api, arrivals);
    int code = runProbe(prober, plan, io);
    api.doEnd();
    return code;
}

// No event object is given, so arrivals are not pulled here; the loop only asks again for stop,
// with up to an hour's wait each time.
int runIdleNode(const Plan& plan, const RoleIo& io) {
    OrvoAPI api;
    setUpNode(api, kEchoNumber, plan.echoPort, 0, 0, plan.discovery);
    api.doPerform(PERFORM_CORE_THREAD);
    announceReady(io);
    while (!stopRequested(io, std::chrono::seconds(3600))) {
    }
    api.doEnd();
    return 0;
}

}  // namespace bench
