/*
 * Answers the share's questions with fixed values, except for the folder, which bookmark() takes
 * from the process-wide ITunes object.
 */
#include "Server/Core/ITunesMusicShare.h"

#include "Server/Core/ITunes.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

// The id the music indexer answers to.
const char* const MUSIC_INDEXER_ID = "MusicIndexer";

} // namespace

String ITunesMusicShare::shareId() const
{
    return "iTunesLibrary";
}

Foundation::Set<String> ITunesMusicShare::indexerIds() const
{
    Foundation::Set<String> ids;
    ids->insert(MUSIC_INDEXER_ID);
    return ids;
}

bool ITunesMusicShare::browsable() const
{
    return false;
}

String ITunesMusicShare::name() const
{
    return "iTunes Library";
}

Foundation::Bookmark ITunesMusicShare::bookmark() const
{
    Apple::ITunes& library = Apple::ITunes::instance();
    // Must come before musicFolder(), which returns what the last read left: without this check
    // the first bookmark would carry an empty path.
    library.checkReload();
    return Foundation::Bookmark::withPath(library.musicFolder(), String());
}

bool ITunesMusicShare::checkAccess(const String&) const
{
    return true;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
