// orvo: a command-line tool for operators of liborvo nodes. It runs a node of its own to run
// a node from a setup file, discover networks, ping and probe a node, show status, push data
// objects, join, form and leave networks, locate nodes and list a network's, and send files
// over streams.
#include <CLI/CLI.hpp>
#include <exception>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"

using namespace orvo::cli;

int main(int argc, char** argv) {
    CLI::App app{"Operate liborvo nodes: run one, discover networks, ping, probe, show status, push data, form "
                 "networks, locate nodes, list a network's nodes, send files, watch a network.",
                 "orvo"};
    app.set_version_flag("--version", ORVO_TOOL_VERSION);
    app.require_subcommand(1);
    app.option_defaults()->always_capture_default();
    app.footer(exitCodesHelp());
    std::vector<Command> commands = {addRunCommand(app),           addDiscoverCommand(app), addPingCommand(app),
                                     addProbeCommand(app),         addStatusCommand(app),   addPushCommand(app),
                                     addJoinCommand(app),          addCreateNetworkCommand(app),
                                     addLeaveCommand(app),         addLocateCommand(app),   addNodesCommand(app),
                                     addSendFileCommand(app),      addReceiveFileCommand(app),
                                     addDashboardCommand(app)};
    for (Command& command : commands) {
        command.app->footer(exitCodesHelp());
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    try {
        for (Command& command : commands) {
            if (command.app->parsed()) {
                return command.run();
            }
        }
    } catch (const ToolError& error) {
        Output::instance().error(error.what());
        return error.code();
    } catch (const std::exception& error) {
        Output::instance().error(std::string("unexpected failure: ") + error.what());
        return kExitFailure;
    }
    return kExitUsage;
}
