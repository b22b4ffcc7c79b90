// Construction, lifecycle, worker threads, the send queue with its retry rule, and events.
#include "core/Core.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "agent/Network.h"
#include "core/EventDispatch.h"
#include "drivers/driver_interface_manager.h"
#include "messages/LocalNode.h"
#include "runtime/Scheduler.h"

namespace {

constexpr uint32_t kMaxQueueTries = 14;  // a message is tried at most 15 times
constexpr auto kLoopPause = std::chrono::microseconds(1000);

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
}

Core::~Core() {
    state_.store(CORE_STOPPING);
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

void Core::stopWorkers() {
    if (threadsStarted_) {
        state_.store(CORE_STOPPING);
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

int Core::coreRun() {
    if (state_.load() == CORE_STOPPED) {
        return ERROR_CORE_STOPPED;
    }
    if (threadsStarted_) {
        stopWorkers();
        state_.store(CORE_RUNNING);
    }
    {
        EngineGuard guard(engineLock_);
        runDriversWhileRoom();
    }
    if (discoveryReceives(status_.discovery_state)) {
        drivers_.checkDiscoveryPacket();
    }
    {
        EngineGuard guard(engineLock_);
        Scheduler::checkForTimeout();
    }
    recvDME();
    return sendHeadMessage();
}

void Core::runDriversWhileRoom() {
    // Drivers are polled only while received data has room.
    if (static_cast<int64_t>(getMonitor().getStatistic(_cor_rx_buffer_size)) <
        static_cast<int64_t>(options_.ddoRxBufferSize)) {
        drivers_.runDrivers();
    }
}

orvo_error_t Core::addDriver(URI* uri) {
    EngineGuard guard(engineLock_);
    return drivers_.addDriver(this, uri, true) ? ERROR_NONE : ERROR_UNKNOWN;
}

orvo_error_t Core::queueDME(DME* const& dme) {
    EngineGuard guard(engineLock_);
    {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        sendQueue_.push(std::unique_ptr<DME>(dme));
    }
    getMonitor().incFact(_cor_tx_buffer_count, 1);
    queueSignal_.notify_one();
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

int Core::sendHeadMessage() {
    EngineGuard guard(engineLock_);
    std::unique_ptr<DME> head;
    {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        if (sendQueue_.empty()) {
            return ERROR_NONE;
        }
        // Taken out while it is sent, so nothing a handler does to the queue meanwhile can
        // pull it from under the send.
        head = sendQueue_.take_front();
    }
    bool syncWasRunning = syncRunning(head->getDestinationDin());
    int result = sendDME(head.get());
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    if (result == ERROR_ATS_NOT_SYNCED && waitsForSync(*head, syncWasRunning)) {
        sendQueue_.push_front(std::move(head));
        return result;
    }
    applyQueueRule(result, std::move(head));
    return result;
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
    if (tries >= allowed || tries > kMaxQueueTries) {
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
    if (status_.ddo_policy != ddo_policy_skip_on_failure && tries <= kMaxQueueTries && tries < options_.maxDDORetry) {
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

int Core::triggerEvent(orvo_events_t event, unsigned long long a, unsigned long long b, unsigned long long c) {
    return dispatchOrvoEvent(eventHandler_, event, a, b, c);
}

uint32_t Core::getPoweronTime() {
    return static_cast<uint32_t>(timeSync_.get_current_time_millis()) - static_cast<uint32_t>(status_.power_on_time);
}

void* recv_thread(void* arg) {
    Core* core = static_cast<Core*>(arg);
    while (core->getCoreState() == CORE_RUNNING) {
        recv_logic(core);
        std::this_thread::sleep_for(kLoopPause);
    }
    core->setCoreState(CORE_STOPPED);
    return nullptr;
}

void* core_thread(void* arg) {
    Core* core = static_cast<Core*>(arg);
    while (core->getCoreState() == CORE_RUNNING) {
        core_logic(core);
        std::this_thread::sleep_for(kLoopPause);
    }
    core->setCoreState(CORE_STOPPED);
    return nullptr;
}

void recv_logic(Core* core) {
    core->recvDME();
    if (discoveryReceives(core->status_.discovery_state)) {
        core->drivers_.checkDiscoveryPacket();
    }
}

void core_logic(Core* core) {
    {
        Core::EngineGuard guard(core->engineLock_);
        core->runDriversWhileRoom();
        Scheduler::checkForTimeout();
    }
    {
        std::unique_lock<std::mutex> queueGuard(core->queueLock_);
        auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(1);
        while (core->sendQueue_.empty() && core->getCoreState() == CORE_RUNNING) {
            if (core->queueSignal_.wait_until(queueGuard, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        if (core->sendQueue_.empty()) {
            return;
        }
    }
    core->sendHeadMessage();
}
