// Where the tool reads a node's figures: its own node, through the facade, or a running node's
// metrics endpoint (`--attach HOST:PORT`), whose /state.json has the same fields.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Output.h"

class OrvoAPI;

namespace orvo {
namespace cli {

class StateSource {
public:
    virtual ~StateSource() = default;
    // The figures document (api/MonitoringText.h), or nothing while it cannot be read.
    virtual std::optional<Record> read() = 0;
    // What the figures come from, for messages.
    virtual std::string name() const = 0;
};

std::unique_ptr<StateSource> ownNodeSource(OrvoAPI& api);
// A usage error (exit 2) for an address that is not HOST:PORT.
std::unique_ptr<StateSource> endpointSource(const std::string& address);

}  // namespace cli
}  // namespace orvo
