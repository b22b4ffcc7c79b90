// The tool's sub-commands. Each adds itself, with its options, to the application and gives
// back what runs it once the command line is parsed; the run returns the exit code or throws
// a ToolError.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace orvo {
namespace cli {

struct Command {
    CLI::App* app;
    std::function<int()> run;
};

Command addRunCommand(CLI::App& app);
Command addDiscoverCommand(CLI::App& app);
Command addPingCommand(CLI::App& app);
Command addProbeCommand(CLI::App& app);
Command addStatusCommand(CLI::App& app);
Command addPushCommand(CLI::App& app);
Command addJoinCommand(CLI::App& app);
Command addCreateNetworkCommand(CLI::App& app);
Command addLeaveCommand(CLI::App& app);
Command addLocateCommand(CLI::App& app);
Command addNodesCommand(CLI::App& app);
Command addSendFileCommand(CLI::App& app);
Command addReceiveFileCommand(CLI::App& app);
Command addDashboardCommand(CLI::App& app);

}  // namespace cli
}  // namespace orvo
