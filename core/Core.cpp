// Construction, lifecycle, worker threads, the send queue with its retry rule, and events.
#include "core/Core.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "agent/Network.h"
#include "core/EventDispatch.h"
#include "drivers/driver_interface_manager.h"
#include "messages/LocalNode.h"
#include "runtime/Scheduler.h"

namespace {

// A failed send is tried again after 1 ms, waiting twice as long each time it fails again.
constexpr int64_t kFirstRetryDelay = 1;
constexpr int64_t kLongestRetryDelay = 64;
// A sleeping core thread looks at the clock at least this often, so that timed events are
// not late when the system clock is set.
constexpr int kLongestCoreSleep = 1000;

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Core::Core() : SysModule(sysgroup_core), timeSync_(status_), drivers_(this), channels_(drivers_), nodes_(channels_, status_) {
    Monitor& monitor = getMonitor();
    for (syscode_t code : {_cor_dme_sended, _cor_dme_received, _cor_rx_buffer_count, _cor_tx_buffer_count,
                           _cor_rx_buffer_size, _cor_tx_buffer_size, _ats_sync_counter, _ats_delta_avg,
                           _ats_msg_decoded, _ats_msg_encoded}) {
        monitor.addStatisticFact(code, statmode_counter);
    }
    timeSync_.setMaxError(1000);
    monitor.reload();
    driver_interface_manager::instance()->init();
    installHooks();
    engineLock_.setReleaseHook([this] { onEngineRelease(); });
    drivers_.attach(&recvLoop_, &coreLoop_);
}

Core::~Core() {
    state_.store(CORE_STOPPING);
    wakeWorkers();
    if (onWorkerThread()) {
        // The process is ending from inside an event handler: the workers cannot be waited for.
        for (std::thread* worker : {&recvThread_, &coreThread_}) {
            if (worker->joinable()) {
                worker->detach();
            }
        }
    }
    joinWorkers();
    // Pending timed events point at this engine.
    Scheduler::clear();
    const node_info_t* previous = LocalNode::install(nullptr);
    if (previous != &status_) {
        LocalNode::install(previous);
    }
}

void Core::installHooks() { LocalNode::install(&status_); }

bool Core::isNetworkMode() const { return Network::hasTemporalPart(status_.sid); }

void Core::setHver(const char* text) {
    std::memset(hver_, 0, sizeof hver_);
    if (text != nullptr) {
        std::strncpy(hver_, text, sizeof hver_ - 1);
    }
}

orvo_error_t Core::coreInit(unsigned long long sid, unsigned long long din) {
    EngineGuard guard(engineLock_);
    if (state_.load() != CORE_STOPPED && isNetworkMode()) {
        return ERROR_CORE_ALREADY_INITIALIZED;
    }
    status_.sid = sid;
    status_.din = din;
    if (state_.load() == CORE_STOPPED) {
        state_.store(CORE_READY);
    }
    return ERROR_NONE;
}

orvo_error_t Core::coreStartThreads() {
    state_.store(CORE_RUNNING);
    if (threadsStarted_) {
        return ERROR_THREADS_ALREADY_STARTED;
    }
    joinWorkers();  // threads told to stop from inside an event handler end here
    try {
        recvThread_ = std::thread(recv_thread, this);
        coreThread_ = std::thread(core_thread, this);
    } catch (const std::system_error&) {
        state_.store(CORE_STOPPING);
        wakeWorkers();
        joinWorkers();
        state_.store(CORE_STOPPED);
        return ERROR_UNKNOWN;
    }
    threadsStarted_ = true;
    return ERROR_NONE;
}

bool Core::onWorkerThread() const {
    std::thread::id self = std::this_thread::get_id();
    return self == recvThread_.get_id() || self == coreThread_.get_id();
}

void Core::joinWorkers() {
    // A worker that stops the engine (an event handler calling back) cannot wait for itself,
    // nor for the other worker, which may be waiting for the engine lock it holds: both end
    // on their own, and the next start or the destructor joins them.
    if (onWorkerThread()) {
        return;
    }
    for (std::thread* worker : {&recvThread_, &coreThread_}) {
        if (worker->joinable()) {
            worker->join();
        }
    }
}

void Core::wakeWorkers() {
    recvLoop_.wake();
    coreLoop_.wake();
}

void Core::stopWorkers() {
    if (threadsStarted_) {
        state_.store(CORE_STOPPING);
        wakeWorkers();
        joinWorkers();
        threadsStarted_ = false;
    }
}

orvo_error_t Core::coreStop() {
    state_.store(CORE_STOPPING);
    stopWorkers();
    EngineGuard guard(engineLock_);
    // Nothing waiting would ever leave: the nodes it is for are forgotten.
    giveUpAll(DELIVERY_ENGINE_STOPPED);
    drivers_.disableDrivers();
    forgetAllNodes();
    state_.store(CORE_STOPPED);
    return ERROR_NONE;
}

orvo_error_t Core::coreHalt() {
    stopWorkers();
    EngineGuard guard(engineLock_);
    giveUpAll(DELIVERY_ENGINE_STOPPED);
    drivers_.resetDrivers();
    forgetAllNodes();
    state_.store(CORE_HALTED);
    return ERROR_NONE;
}

void Core::forgetAllNodes() {
    Vector<node_network_info_t> known = nodes_.getNodesList();
    for (const node_network_info_t& entry : known) {
        nodes_.remove(entry.din);
    }
}

// Both loops at once, without waiting: one system call when nothing is ready.
int Core::coreRun() {
    if (state_.load() == CORE_STOPPED) {
        return ERROR_CORE_STOPPED;
    }
    if (threadsStarted_) {
        stopWorkers();
        state_.store(CORE_RUNNING);
    }
    pollfd loops[2] = {{recvLoop_.fd(), POLLIN, 0}, {coreLoop_.fd(), POLLIN, 0}};
    ::poll(loops, 2, 0);
    bool upkeepDue = upkeepAt_ != 0 && steadyMillis() >= upkeepAt_;
    if ((loops[0].revents & POLLIN) != 0 || upkeepDue) {
        receivePass(0);
        receivePassEnded();
    }
    if ((loops[1].revents & POLLIN) != 0) {
        coreLoop_.runOnce(0);
    }
    return corePass(false);
}

namespace {

// Set on the receive thread: what its pass queues, it sends itself right after the pass.
thread_local bool sendsAfterPass = false;
thread_local bool queuedDuringPass = false;

}  // namespace

void Core::runReceiveThread() {
    sendsAfterPass = true;
    int wait = -1;
    while (state_.load() == CORE_RUNNING) {
        wait = receivePass(wait);
        if (queuedDuringPass) {
            queuedDuringPass = false;
            sendQueuedDuringPass();
        }
        receivePassEnded();
    }
}

void Core::receivePassEnded() {
    if (void (*observer)() = afterReceivePass_.load()) {
        observer();
    }
}

// Replies and forwards leave without waking the core thread; what is left over is its.
void Core::sendQueuedDuringPass() {
    {
        EngineGuard guard(engineLock_);
        if (retryAt_ != 0 && steadyMillis() < retryAt_) {
            wakeCoreThread();  // it tries again when the retry is due
            return;
        }
    }
    drainSendQueue();
    EngineGuard guard(engineLock_);
    if (moreToSend_ || retryAt_ != 0) {
        wakeCoreThread();
    }
}

int Core::receivePass(int waitMillis) {
    EventLoop::Ready ready;
    int count = recvLoop_.wait(ready, waitMillis);
    // Events and writes of the whole pass go once the receive lock is released.
    EngineLock::Batch batch;
    std::lock_guard<std::recursive_mutex> pass(receiveLock_);
    EventLoop::dispatch(ready, count);
    resumeHeldInputs();
    int64_t now = steadyMillis();
    if (upkeepAt_ != 0 && now < upkeepAt_) {
        return static_cast<int>(upkeepAt_ - now);
    }
    return upkeep();
}

// Drivers free the slots of connections that went, close stalled openings and output, and
// look again at what they paused; the engine closes channels whose frame stalled.
int Core::upkeep() {
    std::lock_guard<std::recursive_mutex> pass(receiveLock_);
    EngineGuard guard(engineLock_);
    // Held-back connections are looked at now and then, whatever gave the budget back.
    bool wanted = (drivers_.runDrivers() != 0) || !heldInputs_.empty();
    bool inFrame = false;
    int64_t now = steadyMillis();
    closeStalledChannels(now, inFrame);
    if (!wanted && !inFrame) {
        upkeepAt_ = 0;
        return -1;
    }
    // Often enough to close a stalled connection soon after its time-out.
    int interval = static_cast<int>(std::clamp<uint32_t>(stallTimeout_.load() / 4, 10, 100));
    upkeepAt_ = now + interval;
    return interval;
}

void Core::runCoreThread() {
    while (state_.load() == CORE_RUNNING) {
        coreLoop_.runOnce(coreWaitMillis());
        corePass(true);
    }
}

int Core::corePass(bool waitForRetry) {
    {
        EngineGuard guard(engineLock_);
        schedulerChangesSeen_ = Scheduler::changes();
        Scheduler::checkForTimeout();
        if (waitForRetry && retryAt_ != 0 && steadyMillis() < retryAt_) {
            return ERROR_NONE;  // a failed send is tried again a little later
        }
    }
    return drainSendQueue();
}

// How long the core thread may sleep: until the next timed event or retry, or at once when
// the send queue has work it can do now. Decided under the engine lock, so that a push
// coming after it finds the thread marked idle and wakes it.
int Core::coreWaitMillis() {
    EngineGuard guard(engineLock_);
    int64_t now = steadyMillis();
    bool retryDue = retryAt_ != 0 && now >= retryAt_;
    if (state_.load() != CORE_RUNNING || retryDue || moreToSend_ || workForCore_) {
        return 0;
    }
    int64_t wait = kLongestCoreSleep;
    if (retryAt_ != 0) {
        wait = std::min(wait, retryAt_ - now);
    }
    uint64_t deadline = Scheduler::nextDeadline();
    if (deadline != UINT64_MAX) {
        uint64_t clock = timeSync_.get_current_time_millis();
        wait = std::min<int64_t>(wait, deadline > clock ? static_cast<int64_t>(deadline - clock) : 0);
    } else if (retryAt_ == 0) {
        wait = -1;
    }
    coreIdle_.store(wait != 0);
    return static_cast<int>(wait);
}

void Core::wakeCore() {
    workForCore_ = true;
    if (sendsAfterPass) {
        queuedDuringPass = true;
        return;
    }
    wakeCoreThread();
}

void Core::wakeCoreThread() {
    if (coreIdle_.exchange(false)) {
        engineLock_.runAfterRelease([this] { coreLoop_.wake(); });
    }
}

// A timed event scheduled by another thread may be due before the sleeping core thread
// would look again.
void Core::onEngineRelease() {
    if (coreIdle_.load() && Scheduler::changes() != schedulerChangesSeen_) {
        schedulerChangesSeen_ = Scheduler::changes();
        wakeCoreThread();
    }
}

orvo_error_t Core::addDriver(URI* uri) {
    EngineGuard guard(engineLock_);
    if (drivers_.addDriver(this, uri, true)) {
        return ERROR_NONE;
    }
    // A link that has a driver, which could not be set up on that address: ill-formed,
    // unresolvable, a port beyond 65535, or not bindable here.
    bool hasDriver = uri != nullptr && driver_interface_manager::instance()->is_driver_compiled(uri->getLink());
    return hasDriver ? ERROR_CANNOT_INITIALIZE : ERROR_UNKNOWN;
}

orvo_error_t Core::queueDME(DME* const& dme) {
    EngineGuard guard(engineLock_);
    {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        sendQueue_.push(std::unique_ptr<DME>(dme));
    }
    getMonitor().incFact(_cor_tx_buffer_count, 1);
    wakeCore();
    return ERROR_NONE;
}

bool Core::dropDME(DME* dme) {
    EngineGuard guard(engineLock_);
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    // The entry goes; the message itself stays with whoever holds it now.
    auto isIt = [dme](std::unique_ptr<DME>& entry) {
        if (entry.get() != dme) {
            return false;
        }
        entry.release();
        return true;
    };
    if (sendQueue_.remove_first(isIt)) {
        return true;
    }
    for (HeldBack& held : heldBack_) {
        auto found = std::find_if(held.messages.begin(), held.messages.end(), isIt);
        if (found != held.messages.end()) {
            held.messages.erase(found);
            return true;
        }
    }
    return false;
}

uint32_t Core::queuedCount() {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    uint32_t count = sendQueue_.size();
    for (const HeldBack& held : heldBack_) {
        count += static_cast<uint32_t>(held.messages.size());
    }
    return count;
}

// Sends queued messages in order until one fails, is deferred or waits for a clock exchange
// (the head then keeps its place), until a connection has had its share of the batch, or
// until the batch is done. A message for a connection whose output has not drained is held
// back (with every later one for it) until it has, so that the others go on meanwhile. The
// result of the last send.
int Core::drainSendQueue() {
    constexpr int kBatch = 1024;
    constexpr int kShare = 256;
    // The engine lock is taken per message, so that pushes go on meanwhile; the frames are
    // written once, at the end.
    EngineLock::Batch writes;
    {
        EngineGuard guard(engineLock_);
        workForCore_ = false;
        releaseHeldBack();
    }
    struct Share {
        unsigned long long destination;
        int frames;          // sent in this batch
        uint32_t unchecked;  // bytes sent since its connection was last looked at
    };
    std::vector<Share> shares;
    int result = ERROR_NONE;
    bool stopped = false;
    bool shareSpent = false;
    int sent = 0;
    while (sent < kBatch && !stopped && !shareSpent) {
        EngineGuard guard(engineLock_);
        std::unique_ptr<DME> head;
        {
            std::lock_guard<std::mutex> queueGuard(queueLock_);
            if (sendQueue_.empty()) {
                break;
            }
            // Taken out while it is sent, so nothing a handler does to the queue meanwhile can
            // pull it from under the send.
            head = sendQueue_.take_front();
        }
        unsigned long long destination = head->getDestinationDin();
        auto share = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.destination == destination; });
        if (share == shares.end()) {
            shares.push_back(Share{destination, 0, kCongestionCheckBytes});
            share = shares.end() - 1;
        }
        if (share->frames == kShare) {
            std::lock_guard<std::mutex> queueGuard(queueLock_);
            sendQueue_.push_front(std::move(head));
            shareSpent = true;
            continue;
        }
        if (HeldBack* held = heldBackFor(destination)) {
            std::lock_guard<std::mutex> queueGuard(queueLock_);
            held->messages.push_back(std::move(head));
            continue;
        }
        if (share->unchecked >= kCongestionCheckBytes) {
            share->unchecked = 0;
            if (channelCongested(destination)) {
                holdBack(std::move(head));
                continue;
            }
        }
        ++share->frames;
        share->unchecked += static_cast<uint32_t>(head->getPayloadSize()) + QUEUED_DDO_OVERHEAD;
        handover_ = &head;
        exchangeStarted_ = false;
        result = sendDME(head.get());
        handover_ = nullptr;
        if (result == ERROR_NONE) {
            ++sent;  // on its connection, which keeps it until it has left, or released here
            continue;
        }
        stopped = true;
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        // Sync was running before the send unless the send itself started the exchange.
        if (result == ERROR_ATS_NOT_SYNCED && waitsForSync(*head, !exchangeStarted_)) {
            sendQueue_.push_front(std::move(head));
        } else {
            applyQueueRule(result, std::move(head));
        }
    }
    EngineGuard guard(engineLock_);
    moreToSend_ = !stopped && (sent == kBatch || shareSpent);
    if (stopped) {
        retryAt_ = steadyMillis() + retryDelay_;
        retryDelay_ = std::min(retryDelay_ * 2, kLongestRetryDelay);
    } else {
        retryAt_ = 0;
        retryDelay_ = kFirstRetryDelay;
    }
    return result;
}

Core::HeldBack* Core::heldBackFor(unsigned long long destination) {
    for (HeldBack& held : heldBack_) {
        if (held.destination == destination) {
            return &held;
        }
    }
    return nullptr;
}

void Core::holdBack(std::unique_ptr<DME> message) {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    heldBack_.emplace_back();
    heldBack_.back().destination = message->getDestinationDin();
    heldBack_.back().messages.push_back(std::move(message));
}

// Messages held back for a connection that has drained (or gone) go back to the head of the
// queue, in their order.
void Core::releaseHeldBack() {
    for (auto held = heldBack_.begin(); held != heldBack_.end();) {
        if (channelCongested(held->destination)) {
            ++held;
            continue;
        }
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        for (auto it = held->messages.rbegin(); it != held->messages.rend(); ++it) {
            sendQueue_.push_front(std::move(*it));
        }
        held = heldBack_.erase(held);
    }
}

bool Core::syncRunning(unsigned long long din) {
    return timeSync_.hasEntry(din) && timeSync_.getEntry(din).running;
}

bool Core::waitsForSync(DME& head, bool syncWasRunning) {
    // Data held back for a clock exchange has not failed: it stays at the head (keeping the
    // order of the sender's messages) while the exchange runs. Only starting an exchange
    // costs a try, so data for a node whose clock never agrees is still given up.
    if (!syncRunning(head.getDestinationDin())) {
        return false;
    }
    if (syncWasRunning) {
        return true;
    }
    uint32_t tries = head.getRetryCounter();
    uint32_t allowed = status_.ddo_policy == ddo_policy_skip_on_failure ? 1 : options_.maxDDORetry;
    if (tries >= allowed || tries > MAX_QUEUE_RETRIES) {
        return false;
    }
    head.setRetryCounter(tries + 1);
    return true;
}

void Core::applyQueueRule(int result, std::unique_ptr<DME> head) {
    if (result == ERROR_NONE) {
        return;  // sent: the send path has released its budget
    }
    uint32_t tries = head->getRetryCounter();
    if (status_.ddo_policy != ddo_policy_skip_on_failure && tries <= MAX_QUEUE_RETRIES && tries < options_.maxDDORetry) {
        if (result == ORVO_SEND_DEFERRED) {
            sendQueue_.push_front(std::move(head));
            return;
        }
        head->setRetryCounter(tries + 1);
        sendQueue_.push(std::move(head));  // behind the others; alone it is the head again
        return;
    }
    giveUp(std::move(head), DELIVERY_RETRIES_EXHAUSTED);
}

void Core::releaseTxBudget(const DME& dme) {
    // Sent or given up, a user object gives back its share of the transmit budget; otherwise
    // every drop would shrink the budget for good.
    if (dme.getTypesetID() == DME_ID_USR) {
        getMonitor().decFact(_cor_tx_buffer_count, 1);
        getMonitor().decFact(_cor_tx_buffer_size, static_cast<uint32_t>(dme.getPayloadSize()) + QUEUED_DDO_OVERHEAD);
    }
}

void Core::chargeTxBudget(const DME& dme) {
    if (dme.getTypesetID() == DME_ID_USR) {
        getMonitor().incFact(_cor_tx_buffer_count, 1);
        getMonitor().incFact(_cor_tx_buffer_size, static_cast<uint32_t>(dme.getPayloadSize()) + QUEUED_DDO_OVERHEAD);
    }
}

int Core::triggerEvent(orvo_events_t event, unsigned long long a, unsigned long long b, unsigned long long c) {
    engineLock_.runAfterRelease(&Core::deliverEvent, this, static_cast<unsigned long long>(event), a, b, c);
    if (event == EVENT_ATS_SYNC_COMPLETED) {
        Scheduler::triggerEvents(0);
        retryAt_ = 0;  // data held back for the exchange can go at once
        wakeCore();
    }
    return 0;
}

void Core::deliverLater(std::function<void()> call) {
    engineLock_.runAfterRelease([this, call = std::move(call)] {
        HandlerCall running(*this);
        call();
    });
}

void Core::deliverEvent(void* core, unsigned long long code, unsigned long long a, unsigned long long b,
                        unsigned long long c) {
    Core& self = *static_cast<Core*>(core);
    HandlerCall running(self);
    callOrvoHandler(self.eventHandler_.load(), static_cast<int>(code), a, b, c);
}

namespace {

thread_local int handlerCallsOnThisThread = 0;

}  // namespace

// Waits for the turn, then counts the call while it runs, so that a new handler is installed
// only once the old one is no longer in use. A call waiting for its turn is not counted yet: a
// handler replacing itself does not wait for calls that wait for it.
Core::HandlerCall::HandlerCall(Core& core) : core_(core) {
    core_.handlerTurn_.lock();
    core_.handlerCalls_.fetch_add(1);
    ++handlerCallsOnThisThread;
}

Core::HandlerCall::~HandlerCall() {
    --handlerCallsOnThisThread;
    if (core_.handlerCalls_.fetch_sub(1) == 1 || core_.handlerWaiters_.load() != 0) {
        std::lock_guard<std::mutex> guard(core_.handlerLock_);
        core_.handlerIdle_.notify_all();
    }
    core_.handlerTurn_.unlock();
}

void Core::setEventHandler(IOrvoApiEvent* handler) {
    eventHandler_.store(handler);
    if (engineLock_.heldByThisThread()) {
        return;  // calls on other threads may wait for this thread's lock
    }
    // Calls on other threads; those further up this thread's stack finish after us.
    std::unique_lock<std::mutex> guard(handlerLock_);
    ++handlerWaiters_;
    handlerIdle_.wait(guard, [this] { return handlerCalls_.load() <= handlerCallsOnThisThread; });
    --handlerWaiters_;
}

uint32_t Core::getPoweronTime() {
    return static_cast<uint32_t>(timeSync_.get_current_time_millis()) - static_cast<uint32_t>(status_.power_on_time);
}

void* recv_thread(void* arg) {
    Core* core = static_cast<Core*>(arg);
    core->runReceiveThread();
    core->setCoreState(CORE_STOPPED);
    return nullptr;
}

void* core_thread(void* arg) {
    Core* core = static_cast<Core*>(arg);
    core->runCoreThread();
    core->setCoreState(CORE_STOPPED);
    return nullptr;
}

void recv_logic(Core* core) {
    core->receivePass(0);
    core->receivePassEnded();
}

void core_logic(Core* core) {
    core->coreLoop_.runOnce(0);
    core->corePass(false);
}
