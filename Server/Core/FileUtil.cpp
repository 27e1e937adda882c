/*
 * Builds sort keys by normalising a text in steps whose order matters. Lower-casing and the
 * folding of white space come first, so that the article prefixes need only one spelling each:
 * "The", a tab and "Show 9" become "the show 9", then "the show 000009", and without the article
 * "show 000009".
 */
#include "Server/Core/FileUtil.h"

#include <Poco/RegularExpression.h>

#include <string>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

const std::string::size_type DIGIT_RUN_WIDTH = 6;

// Accepts ASCII digits only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters count as text.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

const Poco::RegularExpression& whiteSpaceRuns()
{
    static const Poco::RegularExpression expression(
        "[\\s]+", Poco::RegularExpression::RE_UTF8 | Poco::RegularExpression::RE_NEWLINE_ANY);
    return expression;
}

// Walks the text in alternating runs of digits and non-digits and puts zeros before short digit
// runs: "9" becomes "000009" and "10" becomes "000010", so 9 sorts first. Runs of six or more
// digits are copied unchanged.
std::string padDigitRuns(const std::string& text)
{
    std::string result;
    result.reserve(text.size() + DIGIT_RUN_WIDTH);
    std::string::size_type start = 0;
    while (start < text.size())
    {
        const bool digits = isDigit(text[start]);
        std::string::size_type end = start + 1;
        while (end < text.size() && isDigit(text[end]) == digits)
            ++end;
        if (digits && end - start < DIGIT_RUN_WIDTH)
            result.append(DIGIT_RUN_WIDTH - (end - start), '0');
        result.append(text, start, end - start);
        start = end;
    }
    return result;
}

// Cuts prefix away when text starts with it and is at least minimumLength long.
void dropPrefix(std::string& text, const char* prefix, std::string::size_type minimumLength)
{
    if (text.size() >= minimumLength && text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
        text.erase(0, std::char_traits<char>::length(prefix));
}

} // namespace

String FileUtil::sortify(const String& text, bool dropArticles)
{
    // Lower-casing first also replaces invalid UTF-8, which the expression would refuse.
    std::string key = text.toLowerCase().str();
    whiteSpaceRuns().subst(key, " ", Poco::RegularExpression::RE_GLOBAL);
    key = padDigitRuns(key);

    if (dropArticles)
    {
        // Each minimum is one more than the prefix length, so a title made of the article alone is
        // not emptied.
        dropPrefix(key, "the ", 5);
        dropPrefix(key, "the.", 5);
        dropPrefix(key, "a ", 3);
        dropPrefix(key, "a.", 3);
        dropPrefix(key, "an ", 4);
        dropPrefix(key, "an.", 4);
    }
    return String(key).rtrim();
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
