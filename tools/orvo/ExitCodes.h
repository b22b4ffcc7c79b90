// Exit codes of the orvo tool, documented in every --help and in the README, and the error
// that carries one from deep inside a command to main.
#pragma once

#include <stdexcept>
#include <string>

namespace orvo {
namespace cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,   // an unexpected failure inside the tool
    kExitUsage = 2,     // wrong command line
    kExitSetup = 3,     // the local node could not be set up
    kExitNoAnswer = 4,  // timed out: no answer, nothing found, not delivered in time
    kExitLibrary = 5,   // the library refused or gave up an operation
};

// Ends the command: its message goes to standard error, its code is the exit code.
class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

// "what: <message of the code> (code N)", with the library's text for the code.
ToolError libraryError(const std::string& what, int code, ExitCode exit = kExitLibrary);

// The exit codes as --help shows them.
const char* exitCodesHelp();

}  // namespace cli
}  // namespace orvo
