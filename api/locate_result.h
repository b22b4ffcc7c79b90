// locate_result_t: the path a locate answer travelled back to the node that searched, as
// the nodes on the way measured it.
#pragma once

#include <cstdint>

struct locate_result_t {
    uint64_t din;         // the node located; 0 when no answer has come
    uint64_t via;         // the neighbour the answer arrived through
    uint32_t path_rate;   // bytes per second of the slowest hop
    uint32_t path_delay;  // milliseconds of the slowest hop
    uint32_t link_mask;   // bit n set: the answer crossed a link of kind n
};
