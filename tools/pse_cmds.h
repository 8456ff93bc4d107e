// The key-store and token subcommands of the nordaio tool:
//
//   nordaio pse show DIR            which of the four PSE files exist, sizes
//   nordaio pse copy SRC DST        read a PSE from SRC, write it to DST
//   nordaio token PATH              presence, label and identifier
//   nordaio logout PATH             end the login to the token at PATH
//
// PINs reach the library only through the password callback the tool
// installs: from --pin-file FILE, else the environment variable
// NORDAIO_PIN, else a prompt on the terminal without echo.
#ifndef NORDAIO_TOOLS_PSE_CMDS_H
#define NORDAIO_TOOLS_PSE_CMDS_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace nordaio_tool {

using Action = std::function<int()>;

// Adds the subcommands to `app`. When one of them is given on the command
// line, choose(action, name) runs from its CLI11 callback with the action
// to run after parsing and the subcommand's name ("pse copy").
void AddPseCommands(CLI::App *app, const std::function<void(Action, const std::string &)> &choose);

// Runs `action` with the tool's password callback installed, so that a
// token that asks for a login gets the PIN from `pin_file` (when not
// empty), NORDAIO_PIN or the terminal; the PIN is zeroed afterwards.
int RunWithPin(const std::string &pin_file, const Action &action);

}  // namespace nordaio_tool

#endif  // NORDAIO_TOOLS_PSE_CMDS_H
