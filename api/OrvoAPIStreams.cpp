// The facade's streams and probes: opening a stream and sending blocks with their waits and
// retries, pulling received chunks, and the ping and throughput probes.
#include <algorithm>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "api/OrvoAPI.h"

namespace {

Agent& agent() { return *Agent::instance(); }

}  // namespace

bool OrvoAPI::use(unsigned long long din, unsigned rx_queue_size, unsigned retry, unsigned timeout) {
    din = compleate_din(din);
    Agent& a = agent();
    for (;;) {
        a.openStream(din, rx_queue_size);
        if (timeout != 0) {
            if (a.isStreamOpen(din)) {
                return true;
            }
            for (unsigned pass = 1; pass <= timeout; ++pass) {
                a.waitForAnswerPass();
                if (pass != timeout && a.isStreamOpen(din)) {
                    return true;
                }
            }
        }
        a.closeStream(din);
        // A retry of 0 wraps to the largest count.
        if (--retry == 0) {
            return false;
        }
    }
}

// A block goes out once: the stream carries one block at a time, so a retry that sent it
// again would either be refused or, had the acknowledgement just come, deliver it twice.
// Retries only extend the wait for the acknowledgement.
int OrvoAPI::send(unsigned long long din, const unsigned char* data, unsigned len, unsigned timeout, unsigned retry) {
    din = compleate_din(din);
    Agent& a = agent();
    int sent = 0;
    for (int left = static_cast<int>(retry);; --left) {
        if (sent == 0) {
            sent = std::max(a.sendStream(din, data, len), 0);
        }
        for (unsigned pass = 0; pass < timeout; ++pass) {
            if (!a.isStreamWaitingAck(din)) {
                return sent;
            }
            a.waitForAnswerPass();
        }
        if (left <= 0) {
            break;
        }
    }
    // The acknowledgement may have come during the last pause.
    return sent > 0 && !a.isStreamWaitingAck(din) ? sent : 0;
}

int OrvoAPI::received(unsigned long long din) { return agent().availableStreamBytes(compleate_din(din)); }

int OrvoAPI::receive(unsigned long long din, unsigned char*& out) {
    int length = agent().recvStream(compleate_din(din), &out);
    if (length <= 0) {
        out = nullptr;
        return 0;
    }
    return length;
}

int OrvoAPI::receive(unsigned long long din, std::vector<unsigned char>& out) {
    out.clear();
    return std::max(agent().recvStreamCopy(compleate_din(din), out), 0);
}

bool OrvoAPI::end(unsigned long long din) {
    agent().closeStream(compleate_din(din));
    return true;
}

orvo_error_t OrvoAPI::frisbee(unsigned long long din) { return static_cast<orvo_error_t>(agent().sendFrisbee(din)); }

orvo_error_t OrvoAPI::frisbeeICMP(unsigned long long din, unsigned timeout, unsigned retry) {
    Agent& a = agent();
    if (Network::isShortDin(din)) {
        din = a.toFullDin(din, 0);
        if (din == 0) {
            return ERROR_DIN_UNKNOWN;
        }
    }
    // An answer left over from an earlier probe says nothing about this one.
    a.isLastFrisbee(din);
    unsigned windows = std::max(retry, 1u);
    for (unsigned window = 0; window < windows; ++window) {
        a.sendFrisbee(din);
        for (unsigned pass = 0; pass < timeout; ++pass) {
            if (a.isLastFrisbee(din) == ERROR_NONE) {
                return ERROR_NONE;
            }
            a.waitForAnswerPass();
        }
    }
    // The answer may have come during the last pause.
    return a.isLastFrisbee(din);
}

orvo_error_t OrvoAPI::frisbeeDPERF(unsigned long long din, unsigned packets, unsigned block_size, unsigned) {
    agent().sendThroughputProbe(din, packets, block_size);
    return ERROR_NONE;
}

dperf_info_result OrvoAPI::getFrisbeeResultDPERF() const { return agent().getDperfResult(); }
