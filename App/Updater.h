// The application updater: one shared object that holds the update feed's URL. On this
// system the package manager updates the program, so the updater checks, downloads and runs
// nothing. initUpdater and uninitUpdater run on the main thread at start and exit.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <QUrl>

namespace Vantrell {
namespace Pelloro {

class Updater : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("pelloro.main")

public:
    // The process-wide updater, made on first use.
    static Foundation::AutoPtr<Updater> sharedUpdater();

    // Keeps url when it is an https URL; anything else is refused with a warning in the log
    // and leaves the feed as it was.
    void setFeedURL(const QUrl& url);
    QUrl feedURL() const;

private:
    QUrl _feedURL;
};

// With a complete installation (the resources hold "bin/gst-plugin-scanner"): keeps the
// shared updater and gives it feedURL. Otherwise does nothing.
void initUpdater(const Foundation::String& feedURL);

// Lets go of the updater initUpdater kept.
void uninitUpdater();

// The updater initUpdater kept; empty before it and after uninitUpdater.
Foundation::AutoPtr<Updater> currentUpdater();

} // namespace Pelloro
} // namespace Vantrell
