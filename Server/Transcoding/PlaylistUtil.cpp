/*
 * Forms the paths under which a live session's playlists, segments and keep-alive requests are
 * fetched, and takes such paths apart again. Both halves rest on the same three prefixes below
 * ROOT, so they must change together: what segmentPath writes has to come back out of
 * parseSegmentPath with the same playlist name and number. The forming methods read the session id
 * and the playlist's muxer, while the parsing ones are static and touch no session state. Segment
 * paths are built from playlistName and segmentFileName, and parseSegmentPath hands the last
 * element to parseSegmentFileName in turn.
 */
#include "Server/Transcoding/PlaylistUtil.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

const char* const ROOT = "/live-transcoding";

bool startsLongerThan(const String& path, const String& prefix)
{
    // The size test is strict, so the bare prefix with no session after it fails.
    return path.size() > prefix.size() && path.str().compare(0, prefix.size(), prefix.str()) == 0;
}

// The "/"-separated elements after prefix, empty ones kept; false unless there are count.
bool elementsAfter(const String& path, const String& prefix, size_t count, Foundation::Vector<String>& elements)
{
    if (path.str().compare(0, prefix.size(), prefix.str()) != 0)
        return false;
    // With the segment prefix, "/live-transcoding/segment/s1/video/segment7.ts" gives "s1",
    // "video" and "segment7.ts". An extra or missing "/" changes the count, so after a true result
    // callers may index the elements without a further check.
    elements = path.substr(prefix.size()).split('/');
    return elements.size() == count;
}

} // namespace

PlaylistUtil::PlaylistUtil(const String& sessionId, const TopologyList& topologies,
                           const AutoPtr<EncryptionState>& encryptionState)
    : _sessionId(sessionId)
    , _topologies(topologies)
    , _encryptionState(encryptionState)
{
}

String PlaylistUtil::playlistPrefix()
{
    return String(ROOT) + "/playlist/";
}

String PlaylistUtil::segmentPrefix()
{
    return String(ROOT) + "/segment/";
}

String PlaylistUtil::keepSessionPrefix()
{
    return String(ROOT) + "/keep/";
}

String PlaylistUtil::masterPlaylistPath() const
{
    return playlistPrefix() + _sessionId + "/master.m3u8";
}

String PlaylistUtil::playlistPath(const String& playlistName) const
{
    return playlistPrefix() + _sessionId + "/" + playlistName + ".m3u8";
}

String PlaylistUtil::segmentFileName(const PlaylistPtr& playlist, const String& number) const
{
    // Stays empty without a playlist or a muxer; the name then ends in its ".", as in "segment7.",
    // which parseSegmentFileName rejects.
    String extension;
    if (playlist)
    {
        AutoPtr<LiveTopology::LiveMuxer> muxer = playlist->muxer.get();
        if (muxer)
            extension = muxer->extension;
    }
    return String("segment") + number + "." + extension;
}

String PlaylistUtil::segmentPath(const PlaylistPtr& playlist, const String& number) const
{
    const String name = playlist ? playlist->playlistName() : String("playlist");
    return segmentPrefix() + _sessionId + "/" + name + "/" + segmentFileName(playlist, number);
}

String PlaylistUtil::segmentPath(const PlaylistPtr& playlist, int number) const
{
    return segmentPath(playlist, String(std::to_string(number)));
}

String PlaylistUtil::keepSessionPath() const
{
    return keepSessionPrefix() + _sessionId;
}

void PlaylistUtil::getURLPatternsForSimplePlayback(const AutoPtr<LiveTopology>& topology, String& mainPattern,
                                                   String& alternativePattern) const
{
    if (!topology)
        return;
    for (const AutoPtr<LiveTopology::SimplePlaylistDescription>& description : topology->simplePlaylistDescriptions)
    {
        if (!description || !description->playlist)
            continue;
        // The placeholder stands where the number goes, so the pattern has to be filled in before
        // use: parseSegmentFileName answers -1 to "${TIME}" itself.
        const String pattern = segmentPath(description->playlist, String("${TIME}"));
        if (description->playlist->alternative())
            alternativePattern = pattern;
        else
            mainPattern = pattern;
    }
}

AutoPtr<LiveTopology> PlaylistUtil::findTopologyForPlaylist(const String& playlistName) const
{
    for (const AutoPtr<LiveTopology>& topology : _topologies)
    {
        if (topology && topology->findPlaylist(playlistName))
            return topology;
    }
    return AutoPtr<LiveTopology>();
}

bool PlaylistUtil::isPlaylistPath(const String& path)
{
    return startsLongerThan(path, playlistPrefix());
}

bool PlaylistUtil::isSegmentPath(const String& path)
{
    return startsLongerThan(path, segmentPrefix());
}

bool PlaylistUtil::isKeepSessionPath(const String& path)
{
    return startsLongerThan(path, keepSessionPrefix());
}

bool PlaylistUtil::parsePlaylistPath(const String& path, String& sessionId, String& playlistName, String& extension)
{
    Foundation::Vector<String> parts;
    if (!elementsAfter(path, playlistPrefix(), 2, parts))
        return false;
    const std::string& fileName = parts[1].str();
    // The last "." divides name and extension, so "a.b.m3u8" gives "a.b" and "m3u8". A "." in
    // first or last place would leave one of them empty.
    const std::string::size_type dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == fileName.size())
        return false;
    // Outputs are written from here on, once nothing can fail any more.
    sessionId = parts[0];
    playlistName = fileName.substr(0, dot);
    extension = fileName.substr(dot + 1);
    return true;
}

bool PlaylistUtil::parseSegmentPath(const String& path, String& sessionId, String& playlistName, int& index,
                                    String& extension)
{
    Foundation::Vector<String> parts;
    if (!elementsAfter(path, segmentPrefix(), 3, parts))
        return false;
    // Read before the other outputs are written, because a bad number still rejects the path.
    const int number = parseSegmentFileName(parts[2], extension);
    if (number == -1)
        return false;
    sessionId = parts[0];
    playlistName = parts[1];
    index = number;
    return true;
}

int PlaylistUtil::parseSegmentFileName(const String& fileName, String& extension)
{
    // "segment", a number, ".", an extension: the whole name, with no other ".".
    static const std::string PREFIX = "segment";
    const std::string& text = fileName.str();
    if (text.compare(0, PREFIX.size(), PREFIX) != 0)
        return -1;
    // In "segment12.ts" the "." is at 9, which leaves "12" at 7 and 8 as the digits and "ts" as
    // the extension. A "." at 7 would mean no digits at all.
    const std::string::size_type dot = text.find('.', PREFIX.size());
    if (dot == std::string::npos || dot == PREFIX.size() || dot + 1 == text.size() ||
        text.find('.', dot + 1) != std::string::npos)
        return -1;
    extension = text.substr(dot + 1);
    // Decimal digits only: a sign, a base prefix or anything after the digits is no number.
    const std::string digits = text.substr(PREFIX.size(), dot - PREFIX.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // strtoll sets errno on overflow but leaves it alone on success, so an old ERANGE has to be
    // cleared first. With a 32-bit int 2147483647 is still accepted and 2147483648 is not; leading
    // zeros do not matter in base 10, "007" being 7.
    errno = 0;
    const long long number = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(number);
}

void PlaylistUtil::parseKeepSessionPath(const String& path, String& sessionId)
{
    const String prefix = keepSessionPrefix();
    // Compares lengths, not the prefix itself, so isKeepSessionPath belongs before this call. The
    // bare prefix gives an empty session id.
    sessionId = path.size() >= prefix.size() ? path.substr(prefix.size()) : String();
}

String contentTypeFromExtension(const String& extension)
{
    const String lower = extension.toLowerCaseASCII();
    if (lower == "m3u8")
        return "application/x-mpegURL";
    if (lower == "ts")
        return "video/MP2T";
    if (lower == "aac")
        return "audio/x-aac";
    if (lower == "ac3")
        return "audio/ac3";
    if (lower == "vtt")
        return "text/vtt";
    if (lower == "mp4")
        return "video/mp4";
    if (lower == "mkv")
        return "video/x-matroska";
    return "application/octet-stream";
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
