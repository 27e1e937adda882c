// Reads a preferences file back as Python's json module sees it, so the tests check the file a
// user keeps, not our own reader.
#pragma once

#include "support/Command.h"

#include <string>

namespace PelloroTest {

// The value under a slash-separated key path of the file at path, in JSON, or "absent". The file
// holds the members of one JSON object without its outer braces.
inline std::string storedPreference(const std::string& path, const std::string& keyPath)
{
    const std::string script = "import json,os,sys\n"
                               "if not os.path.exists(sys.argv[1]): print('absent'); sys.exit(0)\n"
                               "d=json.loads('{'+open(sys.argv[1]).read()+'}')\n"
                               "for k in sys.argv[2].split('/'):\n"
                               "    if not isinstance(d, dict) or k not in d: print('absent'); sys.exit(0)\n"
                               "    d=d[k]\n"
                               "print(json.dumps(d))\n";
    std::string out =
        runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path) + " " + shellQuote(keyPath))
            .output;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace PelloroTest
