// Every URL a receiver fetches from a live session, formed and parsed in one place, and the
// session's HLS playlists written from its topologies. A cheap value made on the stack for one
// session (by the set-up, by the request handler per request); it shares the topologies and the
// encryption state with the session. The parsing half is static. Any thread.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"

#include <iosfwd>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class PlaylistUtil
{
public:
    typedef Foundation::Vector<Foundation::AutoPtr<LiveTopology>> TopologyList;
    typedef Foundation::AutoPtr<LiveTopology::Playlist> PlaylistPtr;

    // The number of the I-frame playlist's initialization section.
    static constexpr int INIT_SEGMENT_NUMBER = 999999999;

    // topologies in session order (regular, I-frame, progressive); encryptionState empty for a
    // session that is not encrypted.
    PlaylistUtil(const Foundation::String& sessionId, const TopologyList& topologies,
                 const Foundation::AutoPtr<EncryptionState>& encryptionState);

    // "/live-transcoding/playlist/<session>/master.m3u8"
    Foundation::String masterPlaylistPath() const;
    // "/live-transcoding/playlist/<session>/<playlist>.m3u8"
    Foundation::String playlistPath(const Foundation::String& playlistName) const;
    // "/live-transcoding/segment/<session>/<playlist>/segment<number>.<extension>"; the number
    // is taken as given ("${TIME}" for a progressive pattern).
    Foundation::String segmentPath(const PlaylistPtr& playlist, const Foundation::String& number) const;
    Foundation::String segmentPath(const PlaylistPtr& playlist, int number) const;
    // "segment<number>.<extension of the playlist's muxer>"
    Foundation::String segmentFileName(const PlaylistPtr& playlist, const Foundation::String& number) const;
    // "/live-transcoding/keep/<session>"
    Foundation::String keepSessionPath() const;

    // The "${TIME}" patterns of a progressive topology's main and alternative streams; an
    // output no playlist of the topology fills keeps its value.
    void getURLPatternsForSimplePlayback(const Foundation::AutoPtr<LiveTopology>& topology,
                                         Foundation::String& mainPattern,
                                         Foundation::String& alternativePattern) const;

    // The first topology, in session order, holding a playlist of that name; empty when none.
    Foundation::AutoPtr<LiveTopology> findTopologyForPlaylist(const Foundation::String& playlistName) const;

    // The playlist writers, defined beside the request handler: "master" writes the master
    // playlist, any other name that media playlist (nothing for a name no topology holds).
    void writePlaylist(const Foundation::String& playlistName, std::ostream& out, const Foundation::String& userAgent,
                       double clientVersion) const;
    void writeMasterPlaylist(std::ostream& out, const Foundation::String& userAgent, double clientVersion) const;
    void writeBranchPlaylist(const Foundation::String& playlistName, std::ostream& out) const;
    void writeRegularBranchPlaylist(const Foundation::AutoPtr<LiveTopology>& topology, const PlaylistPtr& playlist,
                                    std::ostream& out) const;
    void writeIFrameBranchPlaylist(const Foundation::AutoPtr<LiveTopology>& topology, const PlaylistPtr& playlist,
                                   std::ostream& out) const;

    const Foundation::String& sessionId() const { return _sessionId; }
    const TopologyList& topologies() const { return _topologies; }
    const Foundation::AutoPtr<EncryptionState>& encryptionState() const { return _encryptionState; }

    // "/live-transcoding/playlist/", "/live-transcoding/segment/", "/live-transcoding/keep/"
    static Foundation::String playlistPrefix();
    static Foundation::String segmentPrefix();
    static Foundation::String keepSessionPrefix();

    // True when the path begins with the prefix and is longer than it.
    static bool isPlaylistPath(const Foundation::String& path);
    static bool isSegmentPath(const Foundation::String& path);
    static bool isKeepSessionPath(const Foundation::String& path);

    // "<session>/<name>.<extension>" after the playlist prefix, the extension being what
    // follows the last "."; neither name nor extension empty. On failure the outputs keep
    // their values.
    static bool parsePlaylistPath(const Foundation::String& path, Foundation::String& sessionId,
                                  Foundation::String& playlistName, Foundation::String& extension);
    // "<session>/<playlist>/segment<number>.<extension>" after the segment prefix. On failure
    // the outputs keep their values, except the extension when only the number was bad.
    static bool parseSegmentPath(const Foundation::String& path, Foundation::String& sessionId,
                                 Foundation::String& playlistName, int& index, Foundation::String& extension);
    // The whole name is "segment<number>.<extension>", the extension without a ".": the
    // number in decimal digits only (no sign), or -1 when it is anything else or does not fit
    // an int. The extension is set whenever the name has the form.
    static int parseSegmentFileName(const Foundation::String& fileName, Foundation::String& extension);
    // Everything after the keep-alive prefix.
    static void parseKeepSessionPath(const Foundation::String& path, Foundation::String& sessionId);

private:
    Foundation::String _sessionId;
    TopologyList _topologies;
    Foundation::AutoPtr<EncryptionState> _encryptionState;
};

// The Content-Type of a playlist or segment by its extension (compared in lower case);
// "application/octet-stream" for anything unknown, "mp3" included.
Foundation::String contentTypeFromExtension(const Foundation::String& extension);

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
