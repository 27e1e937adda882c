/*
 * Scans a file line by line for assignments to one key and undoes the quoting of each match. The
 * scan runs to the end of the file, so a later assignment replaces an earlier one.
 */
#include "Server/Core/ShellAssignments.h"

#include <fstream>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

String ShellAssignments::value(const String& path, const String& key, const String& fallback)
{
    std::ifstream file(path.c_str());
    if (!file)
        return fallback;
    String result = fallback;
    std::string line;
    while (std::getline(file, line))
    {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        // The name must run right up to the equals sign: "KEY =x" and "export KEY=x" do not match
        // KEY.
        const size_t equals = line.find('=', start);
        if (equals == std::string::npos || line.compare(start, equals - start, key.str()) != 0)
            continue;
        result = unquote(line.substr(equals + 1));
    }
    return result;
}

// Adjacent quoted and bare pieces join into one value: a"b c"'d' e gives ab cd, ending at the bare
// blank.
String ShellAssignments::unquote(const std::string& text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '\'')
        {
            const size_t end = text.find('\'', i + 1);
            // Without a closing quote the rest of the text is taken.
            out.append(text, i + 1, (end == std::string::npos ? text.size() : end) - i - 1);
            i = end == std::string::npos ? text.size() : end + 1;
        }
        else if (c == '"')
        {
            for (++i; i < text.size() && text[i] != '"'; ++i)
            {
                // Inside double quotes a backslash escapes only these; before anything else it
                // is an ordinary character.
                if (text[i] == '\\' && i + 1 < text.size() && std::string("\"\\$`").find(text[i + 1]) != std::string::npos)
                    ++i;
                out += text[i];
            }
            ++i; // the closing quote
        }
        else if (c == '\\')
        {
            // A backslash at the very end is dropped; i then passes the end, which stops the loop.
            if (i + 1 < text.size())
                out += text[i + 1];
            i += 2;
        }
        else if (c == ' ' || c == '\t')
            break; // an unquoted blank ends the value; a comment may follow
        else
        {
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
