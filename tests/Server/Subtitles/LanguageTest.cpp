// The language table: lookups by code, and every row against Debian's ISO 639-2 list.
#include "Server/Subtitles/Language.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::Language;

namespace {

const char* const ISO_639_2 = "/usr/share/iso-codes/json/iso_639-2.json";

std::string upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> codesOf(const Language& language)
{
    std::vector<std::string> codes;
    for (const String& code : language.codes)
        codes.push_back(code.str());
    return codes;
}

} // namespace

TEST(Language, CodesFindTheirLanguagesAsTabled)
{
    struct Case
    {
        const char* code;
        const char* name; // "Unknown" for no hit
    };
    const Case cases[] = {
        {"en", "English"},      {"EN", "English"},
        {"eng", "English"},     {"Eng", "English"},
        {"en-US", "Unknown"},   {"en_GB", "Unknown"},
        {"english", "Unknown"}, {" en", "Unknown"},
        {"kr", "Kanuri"},       {"ko", "Korean"},
        {"kor", "Korean"},      {"deu", "Unknown"},
        {"ger", "German"},      {"de", "German"},
        {"fra", "French"},      {"fre", "French"},
        {"zh", "Chinese"},      {"chi", "Chinese"},
        {"zho", "Chinese"},     {"zht", "Chinese (traditional)"},
        {"nld", "Dutch"},       {"dut", "Dutch"},
        {"rom", "Romanian"},    {"scc", "Serbian"},
        {"pob", "Brazilian"},   {"cz", "Czech"},
        {"jp", "Japanese"},     {"", "Unknown"},
        {"aa", "Afar, afar"},   {"ia", "Interlingua (Asso)"},
        {"VOL", "Volap\xc3\xbck"}, {"gre", "Greek"},
        {"ELL", "Greek"},       {"me", "Montenegrin"},
        {"English", "Unknown"}, {"UND", "Unknown"},
    };
    for (const Case& c : cases)
    {
        const Language& language = Language::forCode(c.code);
        EXPECT_EQ(language.name.str(), c.name) << "'" << c.code << "'";
        EXPECT_EQ(language.isUnknown(), std::string(c.name) == "Unknown") << "'" << c.code << "'";
    }
}

TEST(Language, TheTableHas192RowsEndingWithTheUnknownLanguage)
{
    Language::forCode("en");
    Language::forCode("xx");
    const auto& table = Language::languages();
    ASSERT_EQ(table.size(), 192u);
    EXPECT_EQ(table->front().name, "Afar, afar");
    EXPECT_EQ(codesOf(table->front()), (std::vector<std::string>{"AA", "AAR"}));
    EXPECT_EQ(table->back().name, "Unknown");
    EXPECT_EQ(codesOf(table->back()), (std::vector<std::string>{"UND"}));
    EXPECT_EQ(&Language::forCode("und"), &table->back());

    std::set<std::string> names;
    for (const Language& language : table)
    {
        EXPECT_TRUE(names.insert(language.name.str()).second) << language.name;
        const std::vector<std::string> codes = codesOf(language);
        if (language.name == "Unknown")
            continue;
        ASSERT_GE(codes.size(), 2u) << language.name;
        ASSERT_LE(codes.size(), 3u) << language.name;
        EXPECT_EQ(codes[0].size(), 2u) << language.name;
        for (const std::string& code : codes)
            EXPECT_EQ(code, upper(code)) << language.name;
    }
    Language::forCode("fr");
    EXPECT_EQ(Language::languages().size(), 192u);
}

TEST(Language, OnlyTheUpperCaseCodeUndIsUnknown)
{
    EXPECT_TRUE(Language::forCode("und").isUnknown());
    EXPECT_TRUE(Language::forCode("nothing").isUnknown());
    EXPECT_FALSE(Language("Undetermined", "und").isUnknown());
    EXPECT_TRUE(Language("Undetermined", "und").matches("UND"));
    EXPECT_FALSE(Language::forCode("en").isUnknown());

    // Copies keep name and codes.
    const Language copy(Language::forCode("ko"));
    EXPECT_EQ(copy.name, "Korean");
    EXPECT_EQ(codesOf(copy), (std::vector<std::string>{"KO", "KOR", "KR"}));
}

// Every row's first code is the ISO 639-1 code and its second the bibliographic (else the
// only) ISO 639-2 code, as Debian's iso-codes list them, apart from the codes the table
// keeps on purpose.
TEST(Language, RowsAgreeWithDebiansIso6392List)
{
    std::ifstream file(ISO_639_2);
    if (!file)
    {
        if (std::getenv("CI"))
            FAIL() << ISO_639_2 << " is missing (package iso-codes)";
        GTEST_SKIP() << ISO_639_2 << " is missing (package iso-codes)";
    }
    Json::Value json;
    file >> json;
    std::map<std::string, const Json::Value*> byAlpha2;
    std::set<std::string> alpha3;
    for (const Json::Value& entry : json["639-2"])
    {
        if (entry.isMember("alpha_2"))
            byAlpha2[upper(entry["alpha_2"].asString())] = &entry;
        alpha3.insert(upper(entry["alpha_3"].asString()));
        if (entry.isMember("bibliographic"))
            alpha3.insert(upper(entry["bibliographic"].asString()));
    }

    // First codes that ISO 639-1 does not give: the table's own names for Chinese scripts,
    // Manipuri, Brazilian Portuguese and Montenegrin, the withdrawn Moldavian, and Syriac,
    // which has only a three-letter code.
    const std::set<std::string> ownFirst = {"ZT", "ZE", "MA", "MO", "PB", "ME", "SY"};
    // Second codes that differ on purpose: Greek puts the terminology code first, Serbian
    // keeps the withdrawn bibliographic code.
    const std::map<std::string, std::string> ownSecond = {{"EL", "ELL"}, {"SR", "SCC"}};
    // Third codes that are no ISO codes: common country or old spellings.
    const std::set<std::string> ownThird = {"CZ", "DK", "JP", "KR", "ROM"};

    int checked = 0;
    for (const Language& language : Language::languages())
    {
        if (language.isUnknown())
            continue;
        const std::vector<std::string> codes = codesOf(language);
        SCOPED_TRACE(language.name.str());
        if (ownFirst.count(codes[0]))
        {
            EXPECT_EQ(byAlpha2.count(codes[0]), 0u) << "the list has this code now";
            continue;
        }
        ASSERT_EQ(byAlpha2.count(codes[0]), 1u);
        const Json::Value& entry = *byAlpha2[codes[0]];
        const std::string expected = upper(entry.get("bibliographic", entry["alpha_3"]).asString());
        const auto own = ownSecond.find(codes[0]);
        EXPECT_EQ(codes[1], own == ownSecond.end() ? expected : own->second);
        if (codes.size() == 3 && !ownThird.count(codes[2]))
        {
            EXPECT_TRUE(alpha3.count(codes[2])) << codes[2];
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}
