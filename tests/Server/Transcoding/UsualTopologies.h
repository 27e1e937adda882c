// The topologies of a usual live session, for the tests and fuzz targets that serve one
// without a transcoder.
#pragma once

#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PlaylistUtil.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace PelloroTest {

// The usual session: mx0-pl0 (transport stream), mx1-pl0-alt (WebVTT in group0), and a
// progressive topology simple-mx0-pl0 (Matroska).
inline Vantrell::Halvern::Transcoding::PlaylistUtil::TopologyList usualTopologies()
{
    using namespace Vantrell::Halvern::Transcoding;
    using Vantrell::Foundation::AutoPtr;
    AutoPtr<LiveTopology> regular = new LiveTopology(LiveTopology::Regular, 5, 12.5, "");
    AutoPtr<LiveTopology::LiveMuxer> ts = new LiveTopology::LiveMuxer("ts");
    ts->branches.pushBack(new Topology::Branch(new SimpleProfile("avc1.640028", 2000000, true)));
    regular->addMuxer(ts);
    AutoPtr<LiveTopology::MainPlaylist> main = new LiveTopology::MainPlaylist();
    ts->addPlaylist(main);
    AutoPtr<LiveTopology::LiveMuxer> vtt = new LiveTopology::LiveMuxer("vtt");
    regular->addMuxer(vtt);
    AutoPtr<LiveTopology::Playlist> subtitles = new LiveTopology::AlternativePlaylist();
    vtt->addPlaylist(subtitles);
    AutoPtr<LiveTopology::Group> group = new LiveTopology::Group(Topology::Stream::Subtitle);
    group->addPlaylist(subtitles);
    regular->addGroup(group);
    regular->addMainPlaylistDescription(new LiveTopology::MainPlaylistDescription(main, nullptr, nullptr, group));

    AutoPtr<LiveTopology> simple = new LiveTopology(LiveTopology::Simple, 0, 12.5, "simple");
    AutoPtr<LiveTopology::LiveMuxer> mkv = new LiveTopology::LiveMuxer("mkv");
    simple->addMuxer(mkv);
    mkv->addPlaylist(new LiveTopology::MainPlaylist());

    PlaylistUtil::TopologyList topologies;
    topologies.pushBack(regular);
    topologies.pushBack(simple);
    return topologies;
}

} // namespace PelloroTest
