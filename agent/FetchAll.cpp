#include "agent/FetchAll.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "agent/PassOn.h"
#include "messages/DME_FTC.h"

namespace {

constexpr unsigned short kFetchRequest = 0x8016;
constexpr unsigned short kFetchAnswer = 0x8017;
constexpr scheduler_event kFetchDinsEvent = 3;
constexpr scheduler_event kFetchCacheEvent = 4;
constexpr auto kThreadedWaitSlice = std::chrono::milliseconds(20);
constexpr auto kDrivenWaitSlice = std::chrono::milliseconds(1);

// A request carries its network as the SID's user part, a plain number.
bool asksAboutThisNetwork(Core& core, unsigned long long sid) {
    return (sid >> 32) == 0 && static_cast<uint32_t>(sid) == Network::userPart(core.getLocalStatus()->sid);
}

void answer(Core& core, const DME_FTC& m, unsigned long long local) {
    DME_FTC reply(local, m.getTtl());
    reply.setRequester(m.getRequester());
    reply.setSid(m.getSid());
    reply.setRequestId(m.getRequestId());
    reply.setTypeset(kFetchAnswer);
    reply.setDestinationDin(m.getRequester());
    reply.setTimestamp(core.timeSync().get_current_time_millis_net_synced());
    core.sendDME(&reply);
}

void passOn(Core& core, const DME_FTC& m, unsigned long long origin, unsigned long long local) {
    std::unique_ptr<DME> copy = m.clone();
    auto& next = static_cast<DME_FTC&>(*copy);
    next.setTtl(static_cast<uint8_t>(m.getTtl() - 1));
    next.setOrigin(local);
    for (unsigned long long din : passOnTargets(core, origin, m.getRequester(), m.getDelivery())) {
        next.setDestinationDin(din);
        next.setTimestamp(core.timeSync().get_current_time_millis_net_synced());
        core.sendDME(&next);
    }
}

// One fetch-all of this node at a time: they share the engine's fetch list. A caller waiting
// for its turn keeps asking keepWaiting (a script's Ctrl-C ends the wait). Built on a plain
// mutex and condition variable: a timed mutex's timed lock is invisible to ThreadSanitizer,
// which then takes its unlock for a fault and misses the order it gives.
class FetchTurn {
public:
    bool take(const WaitCheck& keepWaiting) {
        std::unique_lock<std::mutex> guard(lock_);
        while (busy_) {
            guard.unlock();  // the check may run script code: never under this lock
            if (!keepsWaiting(keepWaiting)) {
                return false;
            }
            guard.lock();
            freed_.wait_for(guard, kThreadedWaitSlice, [this] { return !busy_; });
        }
        busy_ = true;
        return true;
    }

    void give() {
        std::lock_guard<std::mutex> guard(lock_);
        busy_ = false;
        freed_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable freed_;
    bool busy_ = false;
};

FetchTurn& fetchTurn() {
    static FetchTurn turn;
    return turn;
}

// Gives the turn back however the fetch-all ends.
struct HeldTurn {
    ~HeldTurn() { fetchTurn().give(); }
};

bool waitForAnswers(Core& core, FetchDone& done, const WaitCheck& keepWaiting) {
    while (!done.isSet()) {
        if (!keepsWaiting(keepWaiting)) {
            return false;
        }
        done.waitFor(driveEngineOnce(core) ? kDrivenWaitSlice : kThreadedWaitSlice);
    }
    return true;
}

}  // namespace

void FetchDone::set() {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
    signal_.notify_all();
}

bool FetchDone::isSet() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
}

bool FetchDone::waitFor(std::chrono::milliseconds span) {
    std::unique_lock<std::mutex> guard(lock_);
    return signal_.wait_for(guard, span, [this] { return done_; });
}

fetch_dins::fetch_dins(uint64_t timeout, std::shared_ptr<FetchDone> done)
    : scheduler_interface(timeout), done_(std::move(done)) {}

void fetch_dins::onTimeout() { done_->set(); }

fetch_request_cache::fetch_request_cache(Core& core, unsigned long long requester, uint8_t id)
    : scheduler_interface(FetchList::REQUEST_MEMORY_MS), core_(core), requester_(requester), id_(id) {}

void fetch_request_cache::onTimeout() { core_.clearFetchRequestCache(requester_, id_); }

void processFetchAllRequest(Core& core, DME_FTC* m, unsigned long long origin) {
    unsigned long long local = core.getLocalStatus()->din;
    if (Network::isShortDin(m->getRequester())) {
        // A number no known node completes names the node of that number.
        m->setRequester(core.toFullDin(m->getRequester(), Core::promoteShortDin(m->getRequester())));
    }
    unsigned long long requester = m->getRequester();
    uint8_t id = m->getRequestId();
    if (requester == local || m->getTtl() == 0 || !asksAboutThisNetwork(core, m->getSid()) ||
        core.isFetchRequestCached(requester, id)) {
        return;
    }
    core.cacheFetchRequest(requester, id);
    Scheduler::scheduleEvent(std::make_unique<fetch_request_cache>(core, requester, id), kFetchCacheEvent,
                             requester);
    // The asker lies behind the neighbour that delivered the request. That is the node that
    // passed it on, except when the asker sent it here directly through that neighbour: then
    // the origin is the asker itself, and only the neighbour leads back to it.
    core.nodes().mapToNode(requester, m->getDelivery() != 0 ? m->getDelivery() : origin);
    answer(core, *m, local);
    passOn(core, *m, origin, local);
}

void processFetchAllResponse(Core& core, DME_FTC* m, unsigned long long origin) {
    if (m->getRequester() != core.getLocalStatus()->din) {
        m->setDestinationDin(m->getRequester());
        core.sendDME(m);
        return;
    }
    if (core.fetchList().answer(origin, m->getRequestId())) {
        Scheduler::resetEventTimeout(kFetchDinsEvent, core.getLocalStatus()->sid);
    }
}

Vector<unsigned long long> Agent::fetchAllNodes(unsigned long long sid, const WaitCheck& keepWaiting) {
    if (!fetchTurn().take(keepWaiting)) {
        return Vector<unsigned long long>();
    }
    HeldTurn held;
    auto done = std::make_shared<FetchDone>();
    unsigned long long key;
    {
        EngineGuard guard(engineLock());
        const node_info_t& local = *getLocalStatus();
        uint64_t now = getLocalTimeMillis();
        auto preferred = static_cast<uint8_t>(static_cast<uint32_t>(now) ^ static_cast<uint32_t>(local.power_on_time) ^
                                              static_cast<uint32_t>(local.din) ^ static_cast<uint32_t>(sid));
        uint8_t id = fetchList().chooseRequestId(preferred, now);
        fetchList().begin(id);
        for (const node_network_info_t& entry : getNodesList()) {
            sendFetchRQ(entry.din, sid, id);
        }
        // A time-out of 0 would never end the wait.
        key = local.sid;
        uint64_t timeout = std::max<uint64_t>(options().fetchTimeout, 1);
        Scheduler::scheduleEvent(std::make_unique<fetch_dins>(timeout, done), kFetchDinsEvent, key);
    }
    bool answered = waitForAnswers(*this, *done, keepWaiting);
    EngineGuard guard(engineLock());
    if (!answered) {
        Scheduler::destroyEvent(kFetchDinsEvent, key);
    }
    return fetchList().finish();
}

void Agent::processFetchAllDME(unsigned long long origin, DME* dme) {
    auto* m = dynamic_cast<DME_FTC*>(dme);
    if (m == nullptr) {
        return;
    }
    if (m->getTypeset() == kFetchRequest) {
        processFetchAllRequest(*this, m, origin);
    } else {
        processFetchAllResponse(*this, m, origin);
    }
}
