/*
 * Loads a set of logging profiles from property files and fans every message out to them. A reload
 * picks and sorts the files, turns each into a profile while telling the listeners its thresholds,
 * and then swaps the finished set in. One spin lock covers the profile set, the enabled names and
 * the listener list, and is held just for copies, swaps and small edits; file reading, listener
 * calls and profile writes work on copies without it.
 */
#include "Server/Core/LoggingProfilesSink.h"

#include "Server/Core/PathManager.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::SpinLock;
using Foundation::String;
using Foundation::Vector;

const char* const LoggingProfilesSink::PROFILES_FOLDER = "logging-profiles/";

namespace {

const char* const THRESHOLD_KEY = "threshold";

String fileNameOf(const String& path)
{
    return Poco::Path(path.str()).getFileName();
}

bool isConsoleBaseName(const String& fileName)
{
    // getBaseName() drops the last extension: console and console.bob both give "console", while
    // console.bob.old gives "console.bob", which the prefix test catches.
    const String base = String(Poco::Path(fileName.str()).getBaseName()).toLowerCase();
    return base == "console" || base.str().compare(0, 8, "console.") == 0;
}

Vector<String> tagList(const std::string& text)
{
    // An absent key arrives as empty text and gives an empty list, which for allowed tags means no
    // restriction; "net, ,db" gives net and db.
    return String(text).split(',', -1, String::SPLIT_TRIM | String::SPLIT_IGNORE_EMPTY);
}

} // namespace

LoggingProfilesSink::LoggingProfilesSink() {}

LoggingProfilesSink::~LoggingProfilesSink() {}

void LoggingProfilesSink::logMessage(const Category& category, const Message& message)
{
    // The profiles run outside the lock: a reload never waits for a slow write, and a profile
    // stays alive while it writes even when a reload drops it meanwhile.
    ProfileVector profiles = allProfiles();
    for (AutoPtr<LoggingProfile>& profile : profiles)
        profile->log(category, message);
}

void LoggingProfilesSink::reloadProfiles(const String& folder, bool consoleOnly)
{
    // Loading comes first and without the lock: if it throws, the current profiles and enabled
    // names stay as they are.
    ProfileVector profiles = loadProfiles(folder, consoleOnly);
    Set<String> enabled;
    for (const AutoPtr<LoggingProfile>& profile : profiles)
    {
        if (profile->isEnabled())
            enabled.insert(profile->name());
    }
    {
        // Both swaps share one lock hold, so the profiles and the enabled names change together.
        SpinLock::ScopedLock guard(_lock);
        _profiles.swap(profiles);
        _enabledProfiles.swap(enabled);
    }
    // The old profiles are released here, outside the lock.
}

LoggingProfilesSink::ListenerVector LoggingProfilesSink::listenersCopy() const
{
    SpinLock::ScopedLock guard(_lock);
    return _listeners;
}

LoggingProfilesSink::ProfileVector LoggingProfilesSink::loadProfiles(const String& folder, bool consoleOnly)
{
    // Works on a copy, so listeners are called without the spin lock; one registered during this
    // load hears nothing until the next.
    ListenerVector listeners = listenersCopy();
    for (auto& listener : listeners)
        listener->onBeginReadProfiles();

    String path = folder;
    if (path.empty())
        path = PathManager::instance().getPath(PathManager::ResourcesPath, PROFILES_FOLDER, false);

    ProfileVector profiles;
    Poco::File directory(path.str());
    // A missing folder is no error: the result is an empty set, and the listeners still get begin
    // and end.
    if (directory.exists() && directory.isDirectory())
    {
        std::vector<std::string> names;
        directory.list(names);
        Poco::Path base(path.str());
        base.makeDirectory();
        Vector<String> entries;
        for (const std::string& name : names)
            entries.pushBack(Poco::Path(base, name).toString());
        // Directory listings come in no fixed order; sorting fixes the load order, in which the
        // profiles later receive each message.
        std::sort(entries.begin(), entries.end(),
                  [](const String& a, const String& b) { return a.str() < b.str(); });

        const String user = String(Poco::Environment::get("USER", "")).toLowerCase();
        for (const String& entry : selectProfileFiles(entries, user, consoleOnly))
        {
            Poco::File file(entry.str());
            // Leaves out subfolders and files gone since the listing; isFile() alone would throw
            // for the latter.
            if (file.exists() && file.isFile())
                readProfile(entry, listeners, profiles);
        }
    }

    for (auto& listener : listeners)
        listener->onEndReadProfiles();
    return profiles;
}

Vector<String> LoggingProfilesSink::selectProfileFiles(const Vector<String>& entries, const String& user,
                                                       bool consoleOnly)
{
    const String personal = String("console.") + user;
    String consoleFile;
    for (const String& entry : entries)
    {
        const String name = fileNameOf(entry).toLowerCase();
        // The personal file wins wherever it sorts: it replaces a plain console file found
        // earlier, and the empty() test keeps a later plain one from replacing it.
        if ((name == "console" && consoleFile.empty()) || name == personal)
            consoleFile = entry;
    }

    Vector<String> selected;
    for (const String& entry : entries)
    {
        // For user bob, console, console.alice, console.bob and net.properties yield console.bob
        // and net.properties, or just console.bob with consoleOnly.
        if (entry == consoleFile)
            selected.pushBack(entry);
        else if (!consoleOnly && !isConsoleBaseName(fileNameOf(entry)))
            selected.pushBack(entry);
    }
    return selected;
}

void LoggingProfilesSink::readProfile(const String& path, ListenerVector& listeners, ProfileVector& profiles)
{
    try
    {
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config(
            new Poco::Util::PropertyFileConfiguration(path.str()));
        const String fileName = fileNameOf(path);
        const String name = config->getString("name", fileName.str());

        AutoPtr<LoggingProfile> profile(newLoggingProfile(name, fileName));
        profile->setDescription(config->getString("description", ""));
        profile->setSlow(config->getBool("slow", false));
        profile->setEnabled(config->getBool("enabled", false));
        profile->setSimple(config->getBool("simple", false));
        profile->setAllowedTags(tagList(config->getString("allowedTags", "")));
        profile->setForbiddenTags(tagList(config->getString("forbiddenTags", "")));

        const Message::Priority threshold = Message::Priority(config->getInt(THRESHOLD_KEY, 0));
        profile->setThreshold(threshold);
        for (auto& listener : listeners)
            listener->onSetCategoryThreshold(String(), threshold);

        // Depth first over the key tree below "threshold": every level needs its own value,
        // so threshold.a.b without threshold.a fails at a.
        std::vector<std::pair<std::string, std::string>> pending; // (key, dotted name)
        Poco::Util::AbstractConfiguration::Keys children;
        config->keys(THRESHOLD_KEY, children);
        // Pushed in reverse so that the stack pops siblings in the order keys() gave: with a, a.b
        // and c set, the visits run a, a.b, c.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.emplace_back(std::string(THRESHOLD_KEY) + "." + *it, *it);
        while (!pending.empty())
        {
            // A copy, not a reference, since pop_back() destroys the element.
            const auto [key, category] = pending.back();
            pending.pop_back();
            // Throws when the value is missing or not a number, which ends the reading of this
            // file.
            const Message::Priority priority = Message::Priority(config->getInt(key));
            profile->setCategoryThreshold(category, priority);
            for (auto& listener : listeners)
                listener->onSetCategoryThreshold(category, priority);

            children.clear();
            config->keys(key, children);
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                pending.emplace_back(key + "." + *it, category + "." + *it);
        }
        // Reached just when the whole file was read, so a failing file adds no profile, though
        // listeners may already have heard some of its thresholds.
        profiles.pushBack(profile);
    }
    catch (const Poco::Exception& e)
    {
        const std::string report = "Error reading logging profile: " + e.displayText() + "\n";
        std::fputs(report.c_str(), stderr);
    }
}

void LoggingProfilesSink::registerListener(LoggingProfileSinkListener* listener)
{
    // The reference is taken here, and the AutoPtr below holds it. A null listener is ignored; one
    // registered twice is called twice.
    if (!listener || !listener->retain())
        return;
    SpinLock::ScopedLock guard(_lock);
    _listeners.pushBack(AutoPtr<LoggingProfileSinkListener>(listener));
}

void LoggingProfilesSink::setProfileEnabled(const String& name, bool enabled)
{
    // Edits the name set alone, not the profile's own flag, and lasts until the next successful
    // reload rebuilds the set from the files.
    SpinLock::ScopedLock guard(_lock);
    if (enabled)
        _enabledProfiles.insert(name);
    else
        _enabledProfiles->erase(name);
}

bool LoggingProfilesSink::isProfileEnabled(const String& name) const
{
    SpinLock::ScopedLock guard(_lock);
    return _enabledProfiles->count(name) > 0;
}

LoggingProfilesSink::ProfileVector LoggingProfilesSink::allProfiles() const
{
    SpinLock::ScopedLock guard(_lock);
    // The copy is shallow: the caller shares the profiles themselves with other threads.
    return _profiles;
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
