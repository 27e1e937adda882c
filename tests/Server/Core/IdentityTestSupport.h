// Shared pieces of the identity tests: the data folder the whole program uses, this program's
// own path (it doubles as a tool run in fresh processes, see IdentityTestMain.cpp), and the
// Application.prefs helpers. Used on the test's thread.
#pragma once

#include <string>

namespace PelloroTest {

// The data folder (ApplicationSupportPath) of this test program, made at start.
const std::string& identityDataFolder();

// This test program, for running its tool mode: "<self> --tool <command> ...".
std::string identityToolPath();

// Empties InfoUtil's preference tree and removes Application.prefs, so each test starts as
// on a first run.
void resetApplicationPreferences();

// The text of a file; empty when it cannot be read.
std::string readTextFile(const std::string& path);

// The mode of a file as `stat -c %a` prints it ("600"), or the error text.
std::string statMode(const std::string& path);

} // namespace PelloroTest
