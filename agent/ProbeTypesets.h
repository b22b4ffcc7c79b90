// Typesets of the frisbee probes: the ping request and its answer, the packets of a throughput
// probe and the result the measured node sends back.
#pragma once

namespace ProbeTypesets {

constexpr unsigned short PING_REQUEST = 0x8001;
constexpr unsigned short PING_ANSWER = 0x7FFF;
constexpr unsigned short THROUGHPUT_FIRST = 0x8018;
constexpr unsigned short THROUGHPUT_MIDDLE = 0x8019;
constexpr unsigned short THROUGHPUT_LAST = 0x801A;
constexpr unsigned short THROUGHPUT_RESULT = 0x801B;

}  // namespace ProbeTypesets
