// Reads one variable from a file of shell-style KEY=value lines, the form of the system's
// description files (/etc/os-release, /etc/machine-info) and of the user's folder list
// (user-dirs.dirs). Stateless; any thread may call it.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Core {

class ShellAssignments
{
public:
    // The value of the last assignment to key, with the shell's quoting undone: single
    // quotes literal, double quotes with \" \\ \$ \` escapes, unquoted text up to a blank
    // with backslash escapes. Comment and blank lines are skipped; "$" that is not escaped is
    // kept as it is (nothing is expanded). fallback when the file or the key is missing.
    static Foundation::String value(const Foundation::String& path, const Foundation::String& key,
                                    const Foundation::String& fallback);

    // The value of one assignment's right-hand side.
    static Foundation::String unquote(const std::string& text);
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
