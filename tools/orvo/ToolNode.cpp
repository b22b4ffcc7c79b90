/*
 * Builds and runs the tool's own node, and adds the command-line options that describe it.
 * ToolNode owns an OrvoAPI that reports to the caller's EventLog. setUp takes the node's identity
 * and drivers from the first source that applies (saved state, then a setup file, then --sid,
 * --din and --listen) and maps the --peer addresses afterwards. Library error codes become
 * ToolError with the setup or library exit code. The destructor calls doEnd on the OrvoAPI.
 */
#include "ToolNode.h"

#include <sys/stat.h>

#include <cerrno>

#include "ExitCodes.h"
#include "Values.h"
#include "api/FileDepot.h"
#include "api/SetupFile.h"

namespace orvo {
namespace cli {

namespace {

constexpr const char* kHardwareVersion = "ORVO-CLI";

// Library failures while setting up exit with kExitSetup, not the library's own exit code.
ToolError setupError(const std::string& what, int code) { return libraryError(what, code, kExitSetup); }

}  // namespace

void addOutputOptions(CLI::App& command, NodeOptions& options) {
    command.add_flag("--json", options.json, "Print one JSON object per line");
    command.add_flag("-q,--quiet", options.quiet,
                     "Drop the library's own diagnostics (otherwise they go to standard error)");
}

void addNodeOptions(CLI::App& command, NodeOptions& options) {
    CLI::Option* setup = command
                             .add_option("--setup", options.setupPath,
                                         "The local node's setup file (sid, din, drivers; as read by setupNode)")
                             ->type_name("PATH");
    CLI::Validator number = validatorFor(parseNumber, "NUMBER");
    // --sid, --din and --listen each exclude --setup, because setUp reads them only when no setup
    // file is given.
    command.add_option("--sid", options.sid, "The local node's SID user part")
        ->check(number)
        ->excludes(setup)
        ->type_name("NUMBER");
    command.add_option("--din", options.din, "The local node's DIN user part")
        ->check(number)
        ->excludes(setup)
        ->type_name("NUMBER");
    command.add_option("--listen", options.listen, "The local node's IPv4 link address (port 0: any free port)")
        ->type_name("HOST:PORT")
        ->excludes(setup);
    command
        .add_option("--peer", options.peers,
                    "A peer's IPv4 address, DIN=HOST:PORT (HOST:PORT alone for the node the command names)")
        ->check(validatorFor(parsePeer, "DIN=HOST:PORT"))
        ->type_name("DIN=HOST:PORT")
        ->default_str("");
}

CLI::Option* addStateOption(CLI::App& command, NodeOptions& options, const std::string& help) {
    return command.add_option("--state", options.statePath, help)->type_name("FILE");
}

ToolNode::ToolNode(EventLog& events, const NodeOptions& options) {
    // Output is set before the OrvoAPI exists, so it already follows --json and --quiet for
    // anything the node prints while it is built.
    Output::instance().setJson(options.json);
    Output::instance().separateDiagnostics(options.quiet);
    api_ = std::make_unique<OrvoAPI>(&events, kHardwareVersion);
}

ToolNode::~ToolNode() { api_->doEnd(); }

void ToolNode::setUp(const NodeOptions& options, std::optional<unsigned long long> target) {
    // restore returns false only when the file does not exist; a file that exists but cannot be
    // loaded throws, so it never falls back to the setup file.
    if (!options.statePath.empty() && restore(options.statePath)) {
        // The saved state holds the identity and the drivers.
    } else if (!options.setupPath.empty()) {
        setUpFromFile(options.setupPath);
    } else {
        // parseNumber is dereferenced, so --sid and --din must hold numbers on this path.
        int code = api_->doInit(*parseNumber(options.sid), *parseNumber(options.din));
        if (code == ERROR_NONE) {
            code = api_->enableDriver(_LINK_INET4, options.listen.c_str());
        }
        if (code != ERROR_NONE) {
            throw setupError("cannot set the node up listening on " + options.listen, code);
        }
    }
    for (const std::string& text : options.peers) {
        PeerSpec peer = *parsePeer(text);
        if (!peer.din && !target) {
            throw ToolError(kExitUsage, "--peer " + text + " names no DIN (give it as DIN=HOST:PORT)");
        }
        map(peer.din ? *peer.din : *target, _LINK_INET4, peer.address);
    }
}

void ToolNode::setUpFromFile(const std::string& path) {
    orvo::api::SetupFile setup = orvo::api::readSetupFile(path);
    // ERROR_UNKNOWN means the file could not be read as JSON at all, which gets its own message,
    // apart from a file with the wrong shape.
    if (setup.code == ERROR_UNKNOWN) {
        throw ToolError(kExitSetup, "cannot read the setup file " + path + " (missing, unreadable or not JSON)");
    }
    if (setup.code != ERROR_NONE) {
        throw ToolError(kExitSetup, "the setup file " + path +
                                        " is not an object with a numeric \"sid\" and \"din\" and a \"drivers\" array");
    }
    if (!setup.entryError.empty()) {
        throw ToolError(kExitSetup, "the setup file " + path + " has a driver of the wrong type: " + setup.entryError);
    }
    int code = orvo::api::applySetupFile(*api_, setup);
    if (code != ERROR_NONE) {
        throw setupError("cannot set the node up from " + path, code);
    }
}

void ToolNode::map(unsigned long long din, link_t link, const std::string& address) {
    int code = api_->map(din, link, address.c_str());
    if (code != ERROR_NONE) {
        throw setupError("cannot map node " + idText(din) + " at " + address, code);
    }
}

bool ToolNode::restore(const std::string& path) {
    struct stat info {};
    // Only ENOENT counts as "no state yet"; any other stat failure goes on to FileDepot, whose
    // load then fails and gives its error.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return false;
    }
    FileDepot depot(path);
    if (!api_->loadConfiguration(&depot)) {
        // When the depot has no error text, the refusal came from the node's own checks.
        std::string why = depot.error().empty() ? "the node refused it (see the diagnostics)" : depot.error();
        throw ToolError(kExitSetup, "cannot load the node's state from " + path + ": " + why);
    }
    // restored_ lets orvo run report state=loaded rather than state=new.
    restored_ = true;
    return true;
}

void ToolNode::store(const std::string& path) {
    FileDepot depot(path);
    if (!api_->storeConfiguration(&depot)) {
        throw ToolError(kExitLibrary, "cannot store the node's state in " + path + ": " + depot.error());
    }
}

void ToolNode::start() {
    int code = api_->doPerform(PERFORM_CORE_THREAD);
    if (code != ERROR_NONE) {
        throw libraryError("cannot start the engine", code);
    }
}

// Passes the DIN through compleate_din unchanged in meaning; knows compares against these full
// values.
unsigned long long ToolNode::fullDin(unsigned long long din) const { return compleate_din(din); }

// A linear scan of listNodes; the DIN must be the full one, since entries are compared as they
// are.
bool ToolNode::knows(unsigned long long fullDin) const {
    for (const node_network_info_t& node : api_->listNodes()) {
        if (node.din == fullDin) {
            return true;
        }
    }
    return false;
}

}  // namespace cli
}  // namespace orvo
