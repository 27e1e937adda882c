/*
 * Holds a constant table of languages and finds the one that a code belongs to. forCode gets the
 * list from languages(), which turns ROWS into Language objects on the first call and returns the
 * same list from then on, and asks one entry after another through matches(). A code without a
 * match ends at the unknown language, so the caller gets a usable reference either way. The list,
 * its mutex and the unknown language are shared by the whole process: the list is filled under the
 * mutex and scanned outside it.
 */
#include "Server/Subtitles/Language.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// Plain pointers to literals, so the table is constant data that needs no construction at
// start-up. The String objects are made only when languages() fills the list.
struct Row
{
    const char* name;
    // The canonical code: add() puts it at the front of the language's codes.
    const char* first;
    const char* second;
    // A further alias of two or three letters, such as "CZ" for Czech or "ZHO" for Chinese; an
    // empty string where there is none.
    const char* third;
};

// The lookup order: where two rows share a code ("KR"), the earlier one wins.
const Row ROWS[] = {
    {"Afar, afar", "AA", "AAR", ""},
    {"Abkhazian", "AB", "ABK", ""},
    {"Afrikaans", "AF", "AFR", ""},
    {"Akan", "AK", "AKA", ""},
    {"Albanian", "SQ", "ALB", ""},
    {"Amharic", "AM", "AMH", ""},
    {"Arabic", "AR", "ARA", ""},
    {"Aragonese", "AN", "ARG", ""},
    {"Armenian", "HY", "ARM", ""},
    {"Assamese", "AS", "ASM", ""},
    {"Avaric", "AV", "AVA", ""},
    {"Avestan", "AE", "AVE", ""},
    {"Aymara", "AY", "AYM", ""},
    {"Azerbaijani", "AZ", "AZE", ""},
    {"Bashkir", "BA", "BAK", ""},
    {"Bambara", "BM", "BAM", ""},
    {"Basque", "EU", "BAQ", ""},
    {"Belarusian", "BE", "BEL", ""},
    {"Bengali", "BN", "BEN", ""},
    {"Bihari", "BH", "BIH", ""},
    {"Bislama", "BI", "BIS", ""},
    {"Bosnian", "BS", "BOS", ""},
    {"Breton", "BR", "BRE", ""},
    {"Bulgarian", "BG", "BUL", ""},
    {"Burmese", "MY", "BUR", ""},
    {"Catalan", "CA", "CAT", ""},
    {"Chamorro", "CH", "CHA", ""},
    {"Chechen", "CE", "CHE", ""},
    {"Chinese", "ZH", "CHI", "ZHO"},
    {"Chinese (traditional)", "ZT", "ZHT", ""},
    {"Chinese (bilingual)", "ZE", "ZHE", ""},
    {"Church Slavic", "CU", "CHU", ""},
    {"Chuvash", "CV", "CHV", ""},
    {"Cornish", "KW", "COR", ""},
    {"Corsican", "CO", "COS", ""},
    {"Cree", "CR", "CRE", ""},
    {"Czech", "CS", "CZE", "CZ"},
    {"Danish", "DA", "DAN", "DK"},
    {"Divehi", "DV", "DIV", ""},
    {"Dutch", "NL", "DUT", "NLD"},
    {"Dzongkha", "DZ", "DZO", ""},
    {"English", "EN", "ENG", ""},
    {"Esperanto", "EO", "EPO", ""},
    {"Estonian", "ET", "EST", ""},
    {"Ewe", "EE", "EWE", ""},
    {"Faroese", "FO", "FAO", ""},
    {"Fijian", "FJ", "FIJ", ""},
    {"Finnish", "FI", "FIN", ""},
    {"French", "FR", "FRE", "FRA"},
    {"Frisian", "FY", "FRY", ""},
    {"Fulah", "FF", "FUL", ""},
    {"Georgian", "KA", "GEO", ""},
    {"German", "DE", "GER", ""},
    {"Gaelic", "GD", "GLA", ""},
    {"Irish", "GA", "GLE", ""},
    {"Galician", "GL", "GLG", ""},
    {"Manx", "GV", "GLV", ""},
    {"Greek", "EL", "ELL", "GRE"},
    {"Guarani", "GN", "GRN", ""},
    {"Gujarati", "GU", "GUJ", ""},
    {"Haitian", "HT", "HAT", ""},
    {"Hausa", "HA", "HAU", ""},
    {"Hebrew", "HE", "HEB", ""},
    {"Herero", "HZ", "HER", ""},
    {"Hindi", "HI", "HIN", ""},
    {"Hiri Motu", "HO", "HMO", ""},
    {"Croatian", "HR", "HRV", ""},
    {"Hungarian", "HU", "HUN", ""},
    {"Igbo", "IG", "IBO", ""},
    {"Icelandic", "IS", "ICE", "ISL"},
    {"Ido", "IO", "IDO", ""},
    {"Sichuan Yi", "II", "III", ""},
    {"Inuktitut", "IU", "IKU", ""},
    {"Interlingue", "IE", "ILE", ""},
    {"Interlingua (Asso)", "IA", "INA", ""},
    {"Indonesian", "ID", "IND", ""},
    {"Inupiaq", "IK", "IPK", ""},
    {"Italian", "IT", "ITA", ""},
    {"Javanese", "JV", "JAV", ""},
    {"Japanese", "JA", "JPN", "JP"},
    {"Kalaallisut", "KL", "KAL", ""},
    {"Kannada", "KN", "KAN", ""},
    {"Kashmiri", "KS", "KAS", ""},
    {"Kanuri", "KR", "KAU", ""},
    {"Kazakh", "KK", "KAZ", ""},
    {"Khmer", "KM", "KHM", ""},
    {"Kikuyu", "KI", "KIK", ""},
    {"Kinyarwanda", "RW", "KIN", ""},
    {"Kirghiz", "KY", "KIR", ""},
    {"Komi", "KV", "KOM", ""},
    {"Kongo", "KG", "KON", ""},
    {"Korean", "KO", "KOR", "KR"},
    {"Kuanyama", "KJ", "KUA", ""},
    {"Kurdish", "KU", "KUR", ""},
    {"Lao", "LO", "LAO", ""},
    {"Latin", "LA", "LAT", ""},
    {"Latvian", "LV", "LAV", ""},
    {"Limburgan", "LI", "LIM", ""},
    {"Lingala", "LN", "LIN", ""},
    {"Lithuanian", "LT", "LIT", ""},
    {"Luxembourgish", "LB", "LTZ", ""},
    {"Luba-Katanga", "LU", "LUB", ""},
    {"Ganda", "LG", "LUG", ""},
    {"Macedonian", "MK", "MAC", ""},
    {"Marshallese", "MH", "MAH", ""},
    {"Malayalam", "ML", "MAL", ""},
    {"Maori", "MI", "MAO", ""},
    {"Marathi", "MR", "MAR", ""},
    {"Malay", "MS", "MAY", ""},
    {"Malagasy", "MG", "MLG", ""},
    {"Maltese", "MT", "MLT", ""},
    {"Manipuri", "MA", "MNI", ""},
    {"Moldavian", "MO", "MOL", ""},
    {"Mongolian", "MN", "MON", ""},
    {"Nauru", "NA", "NAU", ""},
    {"Navajo", "NV", "NAV", ""},
    {"Ndebele, South", "NR", "NBL", ""},
    {"Ndebele, North", "ND", "NDE", ""},
    {"Ndonga", "NG", "NDO", ""},
    {"Nepali", "NE", "NEP", ""},
    {"Norwegian Nynorsk", "NN", "NNO", ""},
    {"Norwegian Bokmal", "NB", "NOB", ""},
    {"Norwegian", "NO", "NOR", ""},
    {"Chichewa", "NY", "NYA", ""},
    {"Occitan", "OC", "OCI", ""},
    {"Ojibwa", "OJ", "OJI", ""},
    {"Oriya", "OR", "ORI", ""},
    {"Oromo", "OM", "ORM", ""},
    {"Ossetian", "OS", "OSS", ""},
    {"Panjabi", "PA", "PAN", ""},
    {"Persian", "FA", "PER", ""},
    {"Pali", "PI", "PLI", ""},
    {"Polish", "PL", "POL", ""},
    {"Portuguese", "PT", "POR", ""},
    {"Pushto", "PS", "PUS", ""},
    {"Quechua", "QU", "QUE", ""},
    {"Raeto-Romance", "RM", "ROH", ""},
    {"Rundi", "RN", "RUN", ""},
    {"Russian", "RU", "RUS", ""},
    {"Sango", "SG", "SAG", ""},
    {"Sanskrit", "SA", "SAN", ""},
    {"Serbian", "SR", "SCC", ""},
    {"Sinhalese", "SI", "SIN", ""},
    {"Slovak", "SK", "SLO", ""},
    {"Slovenian", "SL", "SLV", ""},
    {"Northern Sami", "SE", "SME", ""},
    {"Samoan", "SM", "SMO", ""},
    {"Shona", "SN", "SNA", ""},
    {"Sindhi", "SD", "SND", ""},
    {"Somali", "SO", "SOM", ""},
    {"Sotho, Southern", "ST", "SOT", ""},
    {"Spanish", "ES", "SPA", ""},
    {"Sardinian", "SC", "SRD", ""},
    {"Swati", "SS", "SSW", ""},
    {"Sundanese", "SU", "SUN", ""},
    {"Swahili", "SW", "SWA", ""},
    {"Swedish", "SV", "SWE", ""},
    {"Syriac", "SY", "SYR", ""},
    {"Tahitian", "TY", "TAH", ""},
    {"Tamil", "TA", "TAM", ""},
    {"Tatar", "TT", "TAT", ""},
    {"Telugu", "TE", "TEL", ""},
    {"Tajik", "TG", "TGK", ""},
    {"Tagalog", "TL", "TGL", ""},
    {"Thai", "TH", "THA", ""},
    {"Tibetan", "BO", "TIB", ""},
    {"Tigrinya", "TI", "TIR", ""},
    {"Tonga", "TO", "TON", ""},
    {"Tswana", "TN", "TSN", ""},
    {"Tsonga", "TS", "TSO", ""},
    {"Turkmen", "TK", "TUK", ""},
    {"Turkish", "TR", "TUR", ""},
    {"Twi", "TW", "TWI", ""},
    {"Uighur", "UG", "UIG", ""},
    {"Ukrainian", "UK", "UKR", ""},
    {"Urdu", "UR", "URD", ""},
    {"Uzbek", "UZ", "UZB", ""},
    {"Venda", "VE", "VEN", ""},
    {"Vietnamese", "VI", "VIE", ""},
    {"Volap\xc3\xbc" "k", "VO", "VOL", ""},
    {"Welsh", "CY", "WEL", ""},
    {"Walloon", "WA", "WLN", ""},
    {"Wolof", "WO", "WOL", ""},
    {"Xhosa", "XH", "XHO", ""},
    {"Yiddish", "YI", "YID", ""},
    {"Yoruba", "YO", "YOR", ""},
    {"Zhuang", "ZA", "ZHA", ""},
    {"Zulu", "ZU", "ZUL", ""},
    {"Romanian", "RO", "RUM", "ROM"},
    {"Brazilian", "PB", "POB", ""},
    {"Montenegrin", "ME", "MNE", ""},
};

} // namespace

// These three are set up in the order written, during static initialisation. languages() uses all
// of them, so it must not be called from a static initialiser that may run earlier.
Foundation::List<Language>& Language::_languages = *new Foundation::List<Language>;
Poco::Mutex& Language::_mutex = *new Poco::Mutex;
// Kept apart from the list, so forCode has something to return when the scan finds nothing.
const Language& Language::_unknown = *new Language("Unknown", "UND");

// Makes a language with a single code. Unlike the optional codes in add(), an empty one is not
// left out here.
Language::Language(const Foundation::String& name, const Foundation::String& code)
    : name(name)
{
    codes->push_back(code);
}

// Takes the codes in the order given, so the caller must put the canonical one first. In the
// initialisers the outer name is the member and the inner one the parameter.
Language::Language(const Foundation::String& name, const Foundation::Vector<Foundation::String>& codes)
    : name(name), codes(codes)
{
}

// Because this constructor is declared, the class has no implicit move constructor: moving a
// Language copies its name and codes.
Language::Language(const Language& other)
    : name(other.name), codes(other.codes)
{
}

Language::~Language()
{
}

// Czech gets the codes "CS", "CZE" and "CZ", while Afrikaans, whose third is empty, gets "AF" and
// "AFR".
void Language::add(const Foundation::String& name, const Foundation::String& first, const Foundation::String& second,
                   const Foundation::String& third)
{
    Foundation::Vector<Foundation::String> codes;
    codes->push_back(first);
    // A stored empty code would match an empty request, and forCode("") would return the first
    // language that has one instead of the unknown language.
    if (!second.empty())
        codes->push_back(second);
    if (!third.empty())
        codes->push_back(third);
    // Appending keeps the order of ROWS, on which the choice between rows that share a code
    // depends.
    _languages->push_back(Language(name, codes));
}

const Foundation::List<Language>& Language::languages()
{
    // Taken on every call, not just the first: testing empty() while another thread appends would
    // be a data race. A thread that waits here finds the list filled and skips the loop.
    Poco::Mutex::ScopedLock lock(_mutex);
    // Being empty is the only sign that the list has not been filled, so nothing may be added to
    // it elsewhere beforehand.
    if (_languages.empty())
    {
        for (const Row& row : ROWS)
            add(row.name, row.first, row.second, row.third);
        // The unknown language is also the last entry of the list, so code that shows the whole
        // list will meet it.
        _languages->push_back(_unknown);
    }
    // The reference is used after the lock is gone, which holds only as long as nothing changes
    // the list after the filling.
    return _languages;
}

// A linear scan that stops at the first match. "kr" gives Kanuri, whose row comes before Korean;
// "ko" and "kor" give Korean. "en-US" matches nothing, as regions are not split off, and gives the
// unknown language.
const Language& Language::forCode(const Foundation::String& code)
{
    // The table never changes once filled, so the scan needs no lock.
    for (const Language& language : languages())
        if (language.matches(code))
            return language;
    // "und" is found in the list, while an unlisted code ends here. The two objects have equal
    // contents but different addresses, so test the result with isUnknown() and not by comparing
    // pointers.
    return _unknown;
}

bool Language::matches(const Foundation::String& code) const
{
    // Lowered once, before the loop. The stored codes are lowered too, since the public
    // constructors and the public codes member allow any letter case.
    const Foundation::String wanted = code.toLowerCaseASCII();
    for (const Foundation::String& own : codes)
        if (own.toLowerCaseASCII() == wanted)
            return true;
    return false;
}

bool Language::isUnknown() const
{
    // Goes by the code, not by the name or the address, so copies of the unknown language count
    // too. A language built with "und" does not, although matches("UND") is true for it.
    return codes.contains("UND");
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
