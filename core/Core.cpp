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
    drivers_.disableDrivers();
    forgetAllNodes();
    state_.store(CORE_STOPPED);
    return ERROR_NONE;
}

orvo_error_t Core::coreHalt() {
    stopWorkers();
    EngineGuard guard(engineLock_);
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
    }
    if ((loops[1].revents & POLLIN) != 0) {
        coreLoop_.runOnce(0);
    }
    return corePass(false);
}

void Core::runReceiveThread() {
    int wait = -1;
    while (state_.load() == CORE_RUNNING) {
        wait = receivePass(wait);
    }
}

int Core::receivePass(int waitMillis) {
    EventLoop::Ready ready;
    int count = recvLoop_.wait(ready, waitMillis);
    // Events and writes of the whole pass go once the receive lock is released.
    EngineLock::Batch batch;
    std::lock_guard<std::recursive_mutex> pass(receiveLock_);
    EventLoop::dispatch(ready, count);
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
    bool wanted = drivers_.runDrivers() != 0;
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
    if (coreIdle_.exchange(false)) {
        engineLock_.runAfterRelease([this] { coreLoop_.wake(); });
    }
}

// A timed event scheduled by another thread may be due before the sleeping core thread
// would look again.
void Core::onEngineRelease() {
    if (coreIdle_.load() && Scheduler::changes() != schedulerChangesSeen_) {
        schedulerChangesSeen_ = Scheduler::changes();
        wakeCore();
    }
}

orvo_error_t Core::addDriver(URI* uri) {
    EngineGuard guard(engineLock_);
    return drivers_.addDriver(this, uri, true) ? ERROR_NONE : ERROR_UNKNOWN;
}

bool Core::roomForConnections() {
    // Connections are accepted only while received data has room.
    EngineGuard guard(engineLock_);
    return static_cast<int64_t>(getMonitor().getStatistic(_cor_rx_buffer_size)) <
           static_cast<int64_t>(options_.ddoRxBufferSize);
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
    return sendQueue_.remove_first([dme](std::unique_ptr<DME>& entry) {
        if (entry.get() != dme) {
            return false;
        }
        entry.release();
        return true;
    });
}

uint32_t Core::queuedCount() {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    return sendQueue_.size();
}

// Sends queued messages in order until one fails, is deferred or waits for a clock exchange
// (the head then keeps its place), or the batch is done. A connection whose output has not
// drained is passed over, its messages keeping their order, and so is one that has had its
// share of this batch. The result of the last send.
int Core::drainSendQueue() {
    constexpr int kBatch = 1024;
    constexpr int kShare = 256;
    EngineGuard guard(engineLock_);
    workForCore_ = false;
    std::vector<std::unique_ptr<DME>> passedOver;
    std::vector<DrainShare> shares;
    int result = ERROR_NONE;
    bool stopped = false;
    int sent = 0;
    while (sent < kBatch && !stopped) {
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
        DrainShare& share = shareOf(shares, *head);
        if (share.frames == kShare || (share.unchecked >= kCongestionCheckBytes && channelCongested(*head))) {
            share.frames = kShare;
            passedOver.push_back(std::move(head));
            continue;
        }
        if (share.unchecked >= kCongestionCheckBytes) {
            share.unchecked = 0;
        }
        ++share.frames;
        share.unchecked += static_cast<uint32_t>(head->getPayloadSize()) + QUEUED_DDO_OVERHEAD;
        bool syncWasRunning = syncRunning(share.destination);
        handover_ = &head;
        result = sendDME(head.get());
        handover_ = nullptr;
        if (result == ERROR_NONE) {
            ++sent;  // on its connection, which keeps it until it has left, or released here
            continue;
        }
        stopped = true;
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        if (result == ERROR_ATS_NOT_SYNCED && waitsForSync(*head, syncWasRunning)) {
            sendQueue_.push_front(std::move(head));
        } else {
            applyQueueRule(result, std::move(head));
        }
    }
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    moreToSend_ = sent == kBatch && !sendQueue_.empty();
    for (auto it = passedOver.rbegin(); it != passedOver.rend(); ++it) {
        sendQueue_.push_front(std::move(*it));
    }
    if (stopped) {
        retryAt_ = steadyMillis() + retryDelay_;
        retryDelay_ = std::min(retryDelay_ * 2, kLongestRetryDelay);
    } else {
        retryAt_ = 0;
        retryDelay_ = kFirstRetryDelay;
    }
    return result;
}

// This batch's count for the message's destination; its first message looks at whether the
// connection has drained.
Core::DrainShare& Core::shareOf(std::vector<DrainShare>& shares, const DME& message) {
    unsigned long long destination = message.getDestinationDin();
    for (DrainShare& share : shares) {
        if (share.destination == destination) {
            return share;
        }
    }
    shares.push_back(DrainShare{destination, 0, kCongestionCheckBytes});
    return shares.back();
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
    if (tries >= allowed || tries > kMaxQueueRetries) {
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
    if (status_.ddo_policy != ddo_policy_skip_on_failure && tries <= kMaxQueueRetries && tries < options_.maxDDORetry) {
        if (result == ORVO_SEND_DEFERRED) {
            sendQueue_.push_front(std::move(head));
            return;
        }
        head->setRetryCounter(tries + 1);
        sendQueue_.push(std::move(head));  // behind the others; alone it is the head again
        return;
    }
    releaseTxBudget(*head);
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
    engineLock_.runAfterRelease([this, event, a, b, c] { callHandler(event, a, b, c); });
    if (event == EVENT_ATS_SYNC_COMPLETED) {
        Scheduler::triggerEvents(0);
        retryAt_ = 0;  // data held back for the exchange can go at once
        wakeCore();
    }
    return 0;
}

void Core::deliverLater(std::function<void()> call) {
    engineLock_.runAfterRelease([this, call = std::move(call)] { callApplication(call); });
}

void Core::callHandler(int code, unsigned long long a, unsigned long long b, unsigned long long c) {
    callApplication([this, code, a, b, c] { callOrvoHandler(eventHandler_.load(), code, a, b, c); });
}

namespace {

thread_local int handlerCallsOnThisThread = 0;

}  // namespace

// Counts the call while it runs, so that a new handler is installed only once the old one is
// no longer in use.
void Core::callApplication(const std::function<void()>& call) {
    {
        std::lock_guard<std::mutex> guard(handlerLock_);
        ++handlerCalls_;
    }
    ++handlerCallsOnThisThread;
    struct Done {
        Core& core;
        ~Done() {
            --handlerCallsOnThisThread;
            std::lock_guard<std::mutex> guard(core.handlerLock_);
            --core.handlerCalls_;
            core.handlerIdle_.notify_all();
        }
    } done{*this};
    call();
}

void Core::setEventHandler(IOrvoApiEvent* handler) {
    std::unique_lock<std::mutex> guard(handlerLock_);
    eventHandler_.store(handler);
    if (!engineLock_.heldByThisThread()) {
        // Calls on other threads; those further up this thread's stack finish after us.
        handlerIdle_.wait(guard, [this] { return handlerCalls_ <= handlerCallsOnThisThread; });
    }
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

void recv_logic(Core* core) { core->receivePass(0); }

void core_logic(Core* core) {
    core->coreLoop_.runOnce(0);
    core->corePass(false);
}
