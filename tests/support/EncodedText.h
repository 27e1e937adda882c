// Writes UTF-8 text into a file in another encoding with Python's codecs (Debian's Python),
// the reference for the text encodings subtitle files come in.
#pragma once

#include "support/Command.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace PelloroTest {

// codec is Python's name ("cp1251", "shift_jis", "utf-16", which puts a byte-order mark
// first); raises std::runtime_error when Python cannot write it.
inline void writeEncoded(const std::string& path, const std::string& utf8, const std::string& codec)
{
    const std::string original = path + ".utf8";
    std::ofstream(original, std::ios::binary) << utf8;
    const CommandResult result = runCommand(
        "/usr/bin/python3 -c 'import sys; open(sys.argv[3], \"wb\").write(open(sys.argv[1], encoding=\"utf-8\", "
        "newline=\"\").read().encode(sys.argv[2]))' " +
        shellQuote(original) + " " + shellQuote(codec) + " " + shellQuote(path));
    std::remove(original.c_str());
    if (result.exitCode != 0)
        throw std::runtime_error("python3 could not write " + codec);
}

} // namespace PelloroTest
