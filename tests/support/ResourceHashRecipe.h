// The content-hash recipe of media files written out independently in Python, the oracle for
// the engine's own ResourceHash: length as 8 little-endian bytes, then the whole file below
// 327,680 bytes, else five 64 KiB samples at multiples of length/5 and a tail.
#pragma once

#include "support/Command.h"

#include <string>

namespace PelloroTest {

inline std::string pythonResourceHash(const std::string& path)
{
    static const char* const RECIPE = R"(
import hashlib, os, struct, sys
path = sys.argv[1]
length = os.path.getsize(path)
sha1 = hashlib.sha1(struct.pack('<q', length))
with open(path, 'rb') as f:
    if length >= 5 * 65536:
        q = length // 5
        for i in range(5):
            f.seek(i * q)
            sha1.update(f.read(65536))
        tail = min(q - 65536, 65536)
        if tail > 0:
            f.seek(length - tail)
            sha1.update(f.read(tail))
    else:
        sha1.update(f.read())
print(sha1.hexdigest())
)";
    std::string output = runCommand("/usr/bin/python3 -c " + shellQuote(RECIPE) + " " + shellQuote(path)).output;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

} // namespace PelloroTest
