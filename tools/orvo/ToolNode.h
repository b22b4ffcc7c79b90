// The tool's own node: the process's one node, built on the facade with the tool's event log,
// set up from a setup file or from --sid/--din/--listen with its peers mapped, its engine
// threads running until the command ends.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventLog.h"
#include "api/OrvoAPI.h"

namespace orvo {
namespace cli {

struct NodeOptions {
    std::string setupPath;
    std::string sid = "1";
    std::string din = "65534";
    std::string listen = "127.0.0.1:0";
    std::vector<std::string> peers;
    std::string statePath;  // the node's saved state (--state); empty when none
    bool json = false;
    bool quiet = false;
};

// --json and --quiet, which every command takes.
void addOutputOptions(CLI::App& command, NodeOptions& options);
// The local node (--setup, or --sid, --din and --listen) and its peers (--peer).
void addNodeOptions(CLI::App& command, NodeOptions& options);
// --state FILE: the node's saved state, loaded in place of the setup when the file exists.
CLI::Option* addStateOption(CLI::App& command, NodeOptions& options, const std::string& help);

class ToolNode {
public:
    // Applies the output options, then builds the node; nothing runs yet. The log must
    // outlive the node.
    ToolNode(EventLog& events, const NodeOptions& options);
    ~ToolNode();
    ToolNode(const ToolNode&) = delete;
    ToolNode& operator=(const ToolNode&) = delete;

    OrvoAPI& api() { return *api_; }

    // The saved state when --state names a file that exists, otherwise the setup file's
    // identity and drivers or --sid, --din and --listen; then every peer. A peer given without
    // a DIN is the node the command names (`target`).
    void setUp(const NodeOptions& options, std::optional<unsigned long long> target = std::nullopt);
    void setUpFromFile(const std::string& path);
    void map(unsigned long long din, link_t link, const std::string& address);
    // Loads the node's state from the file, before the engine starts: false when there is no
    // such file; a file the node refuses ends the command (exit 3).
    bool restore(const std::string& path);
    // Stores the node's state in the file, replacing it only once the new one is complete.
    void store(const std::string& path);
    // Whether the node came from a saved state.
    bool restored() const { return restored_; }
    // Starts the engine's threads.
    void start();
    // The node's full DIN: a short one completed against the known nodes.
    unsigned long long fullDin(unsigned long long din) const;
    // Whether the node is among the known (mapped or connected) nodes.
    bool knows(unsigned long long fullDin) const;

private:
    std::unique_ptr<OrvoAPI> api_;
    bool restored_ = false;
};

}  // namespace cli
}  // namespace orvo
