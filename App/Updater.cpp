/*
 * Holds the updater in two static references: one that makes the object and keeps it until the
 * process ends, and one that initUpdater() fills and uninitUpdater() empties. currentUpdater()
 * answers from the second, so callers see an empty pointer outside that span, while the object and
 * its feed stay.
 */
#include "App/Updater.h"

#include "Server/Core/PathManager.h"

#include <Poco/File.h>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Halvern::PathManager;

namespace {

const char* const INSTALLATION_MARKER = "bin/gst-plugin-scanner";

// Main thread only.
AutoPtr<Updater>& updaterReference()
{
    static AutoPtr<Updater> reference;
    return reference;
}

} // namespace

AutoPtr<Updater> Updater::sharedUpdater()
{
    static AutoPtr<Updater> shared(new Updater());
    return shared;
}

void Updater::setFeedURL(const QUrl& url)
{
    // An https URL that names no host is refused too.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    {
        TAVR_WARNING("Refusing the update feed %s: only https addresses are used",
                     url.toDisplayString().toUtf8().constData());
        return;
    }
    _feedURL = url;
}

QUrl Updater::feedURL() const
{
    return _feedURL;
}

void initUpdater(const Foundation::String& feedURL)
{
    const Foundation::String marker = PathManager::instance().getPath(PathManager::ResourcesPath, INSTALLATION_MARKER, false);
    if (!Poco::File(marker.str()).exists())
        return;
    AutoPtr<Updater> updater = Updater::sharedUpdater();
    // Kept even when the URL below is refused; the feed then stays as it was.
    updaterReference() = updater;
    updater->setFeedURL(QUrl(QString::fromUtf8(feedURL.c_str())));
}

void uninitUpdater()
{
    updaterReference() = AutoPtr<Updater>();
}

AutoPtr<Updater> currentUpdater()
{
    return updaterReference();
}

} // namespace Pelloro
} // namespace Vantrell
