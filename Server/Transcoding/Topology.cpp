/*
 * Links the parts of a transcoding graph and answers lookups in it. The add methods set the weak
 * back reference before they append, so whatever sits in a list already knows its owner. Muxer
 * names are worked out from the list on each call, so they hold only while the order of muxers
 * stays the same.
 */
#include "Server/Transcoding/Topology.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

const char* const Topology::SubtitleStream::EXTERNAL_SUBTITLE_NAME = "external_subtitle";

// --- Stream

Topology::Stream::Stream(const String& name_)
    : name(name_)
{
}

Topology::Stream::~Stream()
{
}

// The branch must not be empty, as it is dereferenced before it is appended. One added to a second
// stream stays in the first one's list but points to the second.
void Topology::Stream::addBranch(const AutoPtr<Branch>& branch)
{
    AutoPtr<Branch> held = branch;
    held->stream = this;
    branches.pushBack(held);
}

Topology::SubtitleStream::SubtitleStream(const AutoPtr<Subtitles::SubtitleData>& data)
    : Stream(EXTERNAL_SUBTITLE_NAME)
    , subtitleData(data)
{
}

Topology::SubtitleStream::SubtitleStream(const String& name_)
    : Stream(name_)
{
}

// --- Branch

Topology::Branch::Branch()
{
}

Topology::Branch::Branch(const AutoPtr<Profile>& profile_)
    : profile(profile_)
{
}

Topology::Branch::~Branch()
{
}

// The default Branch constructor leaves the profile empty. The target is not changed, and this
// branch still has to be added to its subtitle stream.
Topology::SubtitleRenderBranch::SubtitleRenderBranch(const AutoPtr<Branch>& target)
    : targetBranch(target)
{
}

// --- Muxer

Topology::Muxer::Muxer()
{
}

Topology::Muxer::~Muxer()
{
}

// Compares addresses, not contents.
int Topology::Muxer::positionIn(const Topology& owner) const
{
    int position = 0;
    for (const AutoPtr<Muxer>& muxer : owner.muxers)
    {
        if (muxer.get() == this)
            return position;
        ++position;
    }
    return -1;
}

String Topology::Muxer::muxerName() const
{
    // The strong reference keeps the topology, and with it the list being searched, alive until
    // the name is built. The third muxer gets "mx2"; one that points to a topology but is not in
    // its list gets plain "mx".
    AutoPtr<Topology> owner = topology.get();
    if (!owner)
        return "mx";
    const int position = positionIn(*owner);
    return position < 0 ? String("mx") : "mx" + String::number(position);
}

// --- Topology

Topology::Topology()
{
}

Topology::~Topology()
{
}

void Topology::addStream(const AutoPtr<Stream>& stream)
{
    AutoPtr<Stream> held = stream;
    held->topology = this;
    streams.pushBack(held);
}

void Topology::addMuxer(const AutoPtr<Muxer>& muxer)
{
    AutoPtr<Muxer> held = muxer;
    held->topology = this;
    muxers.pushBack(held);
}

// Streams made from subtitle files all share EXTERNAL_SUBTITLE_NAME, so of several only the first
// is found here.
AutoPtr<Topology::Stream> Topology::findStream(const String& name) const
{
    for (const AutoPtr<Stream>& stream : streams)
    {
        if (stream && stream->name == name)
            return stream;
    }
    return AutoPtr<Stream>();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
