// Runs the element launcher (pelloro-launch, built with the tests) the way a developer would
// from a shell, so pipelines with the application's own elements can be checked from outside.
// Suites that use it list pelloro-launch among their dependencies.
#pragma once

#include "support/Command.h"

#include <string>

namespace PelloroTest {

// The launcher in the build tree.
std::string launcherPath();

// The data folder the launcher uses below a given XDG data folder.
std::string launcherDataFolder(const std::string& xdgDataHome);

// Runs `pelloro-launch --timeout=<seconds> <arguments>` (arguments are shell text, quote
// paths with shellQuote) with `environment` (shell assignments, may be empty) put before it.
// The output holds standard output and standard error together. Without an environment the
// launcher's data folder is a temporary one shared by all runs of the test program.
CommandResult runLauncher(const std::string& arguments, const std::string& environment = std::string(),
                          int timeoutSeconds = 120);

} // namespace PelloroTest
