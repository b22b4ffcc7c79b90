// The node setup file that the script module and the command-line tool read: a JSON object
// with the user parts of the node's SID and DIN and the drivers to enable,
// {"sid": 1, "din": 2, "drivers": [{"link": 2, "uri": "127.0.0.1:47802"}]}.
#pragma once

#include <string>
#include <vector>

#include "api/orvo_types.h"

class OrvoAPI;

namespace orvo {
namespace api {

struct SetupDriver {
    link_t link;
    std::string uri;
};

struct SetupFile {
    // ERROR_UNKNOWN when the file cannot be read or is not JSON, ERROR_INVALID_DME when the
    // document has the wrong shape; the rest is filled only for ERROR_NONE.
    orvo_error_t code = ERROR_NONE;
    unsigned long long sid = 0;
    unsigned long long din = 0;
    // In file order; entries without "link" or "uri", or that are not objects, are skipped.
    // When entryError is set, the entries read before the faulty one.
    std::vector<SetupDriver> drivers;
    // The JSON library's type-error text for a driver whose "link" is not a number or
    // boolean or whose "uri" is not text; empty otherwise.
    std::string entryError;
};

SetupFile readSetupFile(const std::string& path);

// doInit with the file's identity, then enableDriver for each driver in order: the first
// non-zero code, or ERROR_NONE.
orvo_error_t applySetupFile(OrvoAPI& api, const SetupFile& setup);

}  // namespace api
}  // namespace orvo
