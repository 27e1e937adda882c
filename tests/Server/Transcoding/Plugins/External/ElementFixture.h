// Start-up shared by the strevane element tests: the test program's own folders for the client
// (resources, logs, data), the protocol log, GStreamer, and strevane_register once per program.
#pragma once

#include "support/TempDir.h"

#include <string>

namespace StrevaneTest {

// Registers strevane with the program found under `resources`/bin/Strevane; the first call
// decides. Returns the folder that holds the logs.
const std::string& registerOnce(const std::string& resources);

// The whole text of a file ("" when missing).
std::string readFile(const std::string& path);

// Process ids of this program's children named `name`.
std::string childPids(const std::string& name);

} // namespace StrevaneTest
