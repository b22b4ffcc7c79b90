/*
 * Builds the ToolError for a failed library call, adding the library's text for the code and the
 * number itself, and holds the exit code table that --help prints.
 */
#include "ExitCodes.h"

#include "api/orvo_types.h"

namespace orvo {
namespace cli {

ToolError libraryError(const std::string& what, int code, ExitCode exit) {
    return ToolError(
        exit, what + ": " + errorToString(static_cast<orvo_error_t>(code)) + " (code " + std::to_string(code) + ")");
}

// The numbers listed are the ExitCode values.
const char* exitCodesHelp() {
    return "Exit codes:\n"
           "  0  success\n"
           "  1  unexpected failure inside the tool\n"
           "  2  usage error (wrong command line, or a peer named without an address)\n"
           "  3  setup failure (setup or state file, identity, driver or peer mapping refused)\n"
           "  4  timeout: no answer, nothing found or not delivered in time\n"
           "  5  the library refused or gave up an operation";
}

}  // namespace cli
}  // namespace orvo
