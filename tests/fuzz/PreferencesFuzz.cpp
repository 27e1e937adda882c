// A preference file as the program finds it at start: read, walked and written back.
#include "FuzzSupport.h"
#include "Server/Core/Preferences.h"

using Vantrell::Halvern::Core::Preferences;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Fuzz::InputFile file("Preferences.json");
    Preferences preferences(file.write(data, size));
    for (const auto& key : preferences.rootDictionary()->keySet())
        preferences.rootDictionary()->get(key);
    preferences.save();
    Preferences again(file.path());
    return 0;
}
