// Construction, lifecycle, worker threads, the run loops, and events.
#include "core/Core.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/EventDispatch.h"
#include "drivers/driver_interface_manager.h"
#include "messages/LocalNode.h"
#include "messages/NetworkState.h"
#include "runtime/Clock.h"
#include "runtime/Scheduler.h"

namespace {

// A sleeping core thread looks at the clock at least this often, so that timed events are
// not late when the system clock is set.
constexpr int kLongestCoreSleep = 1000;
// How long the receive thread looks for more input, after a pass that had some, before it
// sleeps: a loopback or LAN round trip.
constexpr int kAnswerPollMicros = 100;

}  // namespace

Core::Core() : SysModule(sysgroup_core), timeSync_(status_), drivers_(this), channels_(drivers_), nodes_(channels_, status_),
      rxBudget_(getMonitor(), options_.ddoRxBufferSize, channels_, nodes_, drivers_) {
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
        coreIdle_.store(false);  // no core thread sleeps: a push must not send on its behalf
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
    bool upkeepDue = upkeepAt_ != 0 && Clock::steadyMillis() >= upkeepAt_;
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
// Set while an application thread sends what it pushed: what that raises for the
// application is handed to the core thread, since events come on the engine's threads.
thread_local bool pusherSending = false;
// Pushes closer together than this are a stream: they are left to the core thread, which
// sends them in batches, rather than sent one write each by the pusher.
constexpr int64_t kStreamGapNanos = 20000;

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

// Replies and forwards (after a receive pass), and an occasional push (on the pushing thread),
// leave without waking the core thread; what is left over is its.
void Core::sendQueuedDuringPass() {
    drainSendQueue(true);
    EngineGuard guard(engineLock_);
    if (sendQueue_.moreToSend() || sendQueue_.retryAt() != 0) {
        wakeCoreThread();
    }
}

int Core::receivePass(int waitMillis) {
    EventLoop::Ready ready;
    // Right after traffic, an answer is likely within a round trip: looked for briefly before
    // sleeping. An idle node sleeps at once.
    int lookMicros = receivedLastPass_.load(std::memory_order_relaxed) ? kAnswerPollMicros : 0;
    int count = recvLoop_.wait(ready, waitMillis, lookMicros);
    receivedLastPass_.store(count > 0, std::memory_order_relaxed);
    // Events and writes of the whole pass go once the receive lock is released.
    EngineLock::Batch batch;
    std::lock_guard<std::recursive_mutex> pass(receiveLock_);
    EventLoop::dispatch(ready, count);
    resumeHeldInputs();
    int64_t now = Clock::steadyMillis();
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
    bool wanted = (drivers_.runDrivers() != 0) || rxBudget_.anyHeld();
    bool inFrame = false;
    int64_t now = Clock::steadyMillis();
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

int Core::corePass(bool backOff) {
    {
        EngineGuard guard(engineLock_);
        for (std::function<void()>& work : forCore_) {
            engineLock_.runAfterRelease(std::move(work));
        }
        forCore_.clear();
        schedulerChangesSeen_ = Scheduler::changes();
        Scheduler::checkForTimeout();
    }
    return drainSendQueue(backOff);
}

// How long the core thread may sleep: until the next timed event or retry, or at once when
// the send queue has work it can do now. Decided under the engine lock, so that a push
// coming after it finds the thread marked idle and wakes it.
int Core::coreWaitMillis() {
    EngineGuard guard(engineLock_);
    int64_t now = Clock::steadyMillis();
    int64_t retryAt = sendQueue_.retryAt();
    bool retryDue = retryAt != 0 && now >= retryAt;
    if (state_.load() != CORE_RUNNING || retryDue || sendQueue_.moreToSend() || workForCore_ || !forCore_.empty()) {
        return 0;
    }
    int64_t wait = kLongestCoreSleep;
    if (retryAt != 0) {
        wait = std::min(wait, retryAt - now);
    }
    uint64_t deadline = Scheduler::nextDeadline();
    if (deadline != UINT64_MAX) {
        uint64_t clock = timeSync_.get_current_time_millis();
        wait = std::min<int64_t>(wait, deadline > clock ? static_cast<int64_t>(deadline - clock) : 0);
    } else if (retryAt == 0) {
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

// With the core thread asleep and nothing queued before, an application thread pushing now
// and then sends its object itself (one thread hand-over less on the way out); a stream of
// pushes is left to the core thread. The caller holds the engine lock; the send comes once
// this thread has let go of it.
bool Core::pusherSends(bool queueWasIdle) {
    if (!queueWasIdle || sendsAfterPass || !coreIdle_.load() || sendQueue_.retryAt() != 0 || state_.load() != CORE_RUNNING ||
        onWorkerThread()) {
        return false;
    }
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    bool stream = now - lastIdlePush_ < kStreamGapNanos;
    lastIdlePush_ = now;
    return !stream;
}

void Core::sendAsPusher(void* core, unsigned long long, unsigned long long, unsigned long long, unsigned long long) {
    pusherSending = true;
    static_cast<Core*>(core)->sendQueuedDuringPass();
    pusherSending = false;
}

// The caller holds the engine lock.
void Core::forwardToCore(std::function<void()> work) {
    forCore_.push_back(std::move(work));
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
    auto code = static_cast<unsigned long long>(event);
    if (pusherSending) {
        forwardToCore([this, code, a, b, c] { deliverEvent(this, code, a, b, c); });
    } else {
        engineLock_.runAfterRelease(&Core::deliverEvent, this, code, a, b, c);
    }
    if (event == EVENT_ATS_SYNC_COMPLETED) {
        Scheduler::triggerEvents(0);
        sendQueue_.endBackOff(a);  // data held back for the exchange can go at once
        wakeCore();
    }
    return 0;
}

void Core::deliverLater(std::function<void()> call) {
    auto run = [this, call = std::move(call)] {
        HandlerCall running(*this);
        call();
    };
    if (pusherSending) {
        forwardToCore(std::move(run));
    } else {
        engineLock_.runAfterRelease(std::move(run));
    }
}

void Core::deliverEvent(void* core, unsigned long long code, unsigned long long a, unsigned long long b,
                        unsigned long long c) {
    Core& self = *static_cast<Core*>(core);
    HandlerCall running(self);
    IOrvoApiEvent* handler = self.eventHandler_.load();
    if (handler != nullptr) {
        self.eventsDelivered_.fetch_add(1, std::memory_order_relaxed);
    }
    callOrvoHandler(handler, static_cast<int>(code), a, b, c);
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
