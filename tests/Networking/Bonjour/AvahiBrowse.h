// Reads what "avahi-browse -rptk" prints: the resolved lines ("=;...") of IPv4 answers; and asks
// the peer of the mDNS harness (tests/support/mdns-netns.sh) what it sees.
#pragma once

#include "support/MdnsNetns.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <ctype.h>

namespace BonjourTest {

typedef std::map<std::string, std::string> TxtMap;

// One resolved line of "avahi-browse -rptk".
struct Resolved
{
    std::string name, type, domain, host, address;
    int port = 0;
    TxtMap txt;
};

// Undoes avahi-browse's escapes: "\032" is a decimal byte, "\x" the character x.
inline std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 3 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])) &&
            isdigit(static_cast<unsigned char>(text[i + 2])) && isdigit(static_cast<unsigned char>(text[i + 3])))
        {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
            i += 3;
        }
        else if (text[i] == '\\' && i + 1 < text.size())
            out.push_back(text[++i]);
        else
            out.push_back(text[i]);
    }
    return out;
}

// `"a=1" "b"` -> {a: 1, b: ""}
inline TxtMap parseQuotedTxt(const std::string& text)
{
    TxtMap result;
    size_t i = 0;
    while ((i = text.find('"', i)) != std::string::npos)
    {
        std::string item;
        for (++i; i < text.size() && text[i] != '"'; ++i)
        {
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            item.push_back(text[i]);
        }
        ++i;
        const size_t equals = item.find('=');
        result[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
    }
    return result;
}

// By instance name.
inline std::map<std::string, Resolved> parseAvahiBrowse(const std::string& output)
{
    std::map<std::string, Resolved> services;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("=;", 0) != 0)
            continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream parts(line);
        for (int n = 0; n < 9 && std::getline(parts, field, ';'); ++n)
            fields.push_back(field);
        std::string rest;
        std::getline(parts, rest);
        if (fields.size() < 9 || fields[2] != "IPv4")
            continue;
        Resolved r;
        r.name = unescape(fields[3]);
        r.type = fields[4];
        r.domain = fields[5];
        r.host = fields[6];
        r.address = fields[7];
        r.port = std::atoi(fields[8].c_str());
        r.txt = parseQuotedTxt(rest);
        services[r.name] = r;
    }
    return services;
}

// What the harness's peer resolves of the service type now.
inline std::map<std::string, Resolved> resolvedOnPeer(const std::string& type)
{
    return parseAvahiBrowse(PelloroTest::MdnsNetns::onPeer("avahi-browse -rptk " + type).output);
}

// Whether the peer lists the instance at all: a cache look-up without resolving, quick enough
// to be repeated while a withdrawal travels.
inline bool listedOnPeer(const std::string& name, const std::string& type)
{
    const std::string output = PelloroTest::MdnsNetns::onPeer("avahi-browse -ptk " + type).output;
    return output.find(";" + name + ";" + type + ";") != std::string::npos;
}

} // namespace BonjourTest
