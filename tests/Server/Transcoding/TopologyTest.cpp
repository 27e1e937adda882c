/*
 * These tests build small topology graphs by hand and check how their parts find, own and outlive
 * one another. A topology holds streams and muxers, a stream holds branches, and the way back up
 * from each part is a weak pointer. Most tests therefore drop references in a chosen order and
 * then look at what is still reachable. The last test covers the quirk flags alone, without a
 * graph.
 */
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Topology.h"
#include "Server/Transcoding/TranscodingQuirks.h"
#include "Server/Transcoding/VideoIFrameProfile.h"

#include <gtest/gtest.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::WeakPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;
using namespace Vantrell::Halvern::Transcoding;

TEST(TopologyModel, FindStreamMatchesNamesExactlyAndTakesTheFirst)
{
    AutoPtr<Topology> topology = new Topology;
    AutoPtr<Topology::Stream> first = new Topology::AudioStream("audio0");
    AutoPtr<Topology::Stream> second = new Topology::VideoStream("audio0");
    // Both streams carry the same name, so the order of these two calls decides the lookup below:
    // the one added first is returned.
    topology->addStream(first);
    topology->addStream(second);

    EXPECT_EQ(topology->findStream("audio0"), first);
    EXPECT_TRUE(topology->findStream("Audio0").isNull());
    EXPECT_TRUE(topology->findStream("audio").isNull());
    EXPECT_TRUE(topology->findStream("").isNull());
    // Adding a stream also sets its back pointer to the topology.
    EXPECT_EQ(first->topology.get(), topology);
}

TEST(TopologyModel, StreamKindsAnswerTheirTypes)
{
    // A stream built from subtitle data takes the fixed name "external_subtitle", while one built
    // from a name keeps that name and has no data.
    AutoPtr<SubtitleData> data = new SubtitleData("application/x-ass", nullptr, SubtitleData::Nanoseconds);
    AutoPtr<Topology::SubtitleStream> fromFile = new Topology::SubtitleStream(data);
    AutoPtr<Topology::SubtitleStream> embedded = new Topology::SubtitleStream("subtitle0");

    EXPECT_EQ(AutoPtr<Topology::Stream>(new Topology::VideoStream("v"))->type(), 0);
    EXPECT_EQ(AutoPtr<Topology::Stream>(new Topology::AudioStream("a"))->type(), 1);
    EXPECT_EQ(fromFile->type(), 2);
    EXPECT_EQ(fromFile->name.str(), "external_subtitle");
    EXPECT_EQ(fromFile->subtitleData, data);
    EXPECT_EQ(embedded->name.str(), "subtitle0");
    EXPECT_TRUE(embedded->subtitleData.isNull());
}

TEST(TopologyModel, MuxersAreNamedByTheirPosition)
{
    // The number in a muxer's name comes from its place in the topology, so a muxer that was not
    // added to one gets the bare prefix.
    AutoPtr<Topology::Muxer> loose = new Topology::Muxer;
    EXPECT_EQ(loose->muxerName().str(), "mx");

    AutoPtr<Topology> topology = new Topology;
    AutoPtr<Topology::Muxer> first = new Topology::Muxer;
    AutoPtr<Topology::Muxer> second = new Topology::Muxer;
    AutoPtr<Topology::Muxer> third = new Topology::Muxer;
    topology->addMuxer(first);
    topology->addMuxer(second);
    topology->addMuxer(third);
    EXPECT_EQ(first->muxerName().str(), "mx0");
    EXPECT_EQ(second->muxerName().str(), "mx1");
    EXPECT_EQ(third->muxerName().str(), "mx2");

    // This releases the last strong reference to the topology. The muxer is still held here, but
    // its weak back pointer becomes null and its name falls back from "mx1" to "mx".
    topology = AutoPtr<Topology>();
    EXPECT_EQ(second->muxerName().str(), "mx");
    EXPECT_TRUE(second->topology.get().isNull());
}

TEST(TopologyModel, BranchesPointBackWeaklyAndRenderBranchesHoldTheirTarget)
{
    AutoPtr<Topology> topology = new Topology;
    AutoPtr<Topology::Stream> video = new Topology::VideoStream("video0");
    AutoPtr<Topology::Stream> subtitles = new Topology::SubtitleStream("subtitle0");
    topology->addStream(video);
    topology->addStream(subtitles);

    AutoPtr<Topology::Branch> videoBranch = new Topology::Branch(new VideoIFrameProfile);
    video->addBranch(videoBranch);
    AutoPtr<Topology::SubtitleRenderBranch> render = new Topology::SubtitleRenderBranch(videoBranch);
    subtitles->addBranch(render);

    EXPECT_EQ(videoBranch->stream.get(), video);
    EXPECT_EQ(render->stream.get(), subtitles);
    // A render branch has no profile of its own; it points at the video branch that the subtitles
    // are drawn into.
    EXPECT_TRUE(render->profile.isNull());
    EXPECT_EQ(render->videoBranch(), videoBranch);

    // The render branch keeps the video branch alive on its own.
    WeakPtr<Topology::Branch> watch(videoBranch);
    // Both other owners of the video branch have to go, the stream's list here and the local
    // pointer next, before the check can show that the render branch alone keeps it alive.
    video->branches.clear();
    videoBranch = AutoPtr<Topology::Branch>();
    EXPECT_FALSE(watch.get().isNull());

    // Dropping the topology drops the whole graph: nothing refers back strongly.
    WeakPtr<Topology::Stream> watchStream(subtitles);
    subtitles = AutoPtr<Topology::Stream>();
    video = AutoPtr<Topology::Stream>();
    topology = AutoPtr<Topology>();
    EXPECT_TRUE(watchStream.get().isNull());
    // The render branch outlives its stream, so code that holds a branch must expect a null
    // stream.
    EXPECT_TRUE(render->stream.get().isNull());
    render = AutoPtr<Topology::SubtitleRenderBranch>();
    EXPECT_TRUE(watch.get().isNull());
}

TEST(TopologyModel, AssigningAProfileReplacesTheOldOne)
{
    AutoPtr<Topology::Branch> branch = new Topology::Branch;
    EXPECT_TRUE(branch->profile.isNull());

    AutoPtr<AudioTranscodingProfile> aac = AudioTranscodingProfile::forName("128");
    AutoPtr<AudioTranscodingProfile> ac3 = AudioTranscodingProfile::forName("ac-3");
    branch->profile = aac;
    // One reference is the local pointer and the other is the branch's.
    EXPECT_EQ(aac->referenceCount(), 2);
    // Assigning the same profile again must leave the count at 2: neither a leaked reference nor
    // an early release.
    branch->profile = aac;
    EXPECT_EQ(aac->referenceCount(), 2);
    branch->profile = ac3;
    EXPECT_EQ(aac->referenceCount(), 1);
    EXPECT_EQ(branch->profile->codec().str(), "ac-3");
}

TEST(TranscodingQuirksFlags, DefaultsAndPipelineNamesShareTheFlags)
{
    TranscodingQuirks quirks;
    EXPECT_FALSE(quirks.useStreamTime);
    EXPECT_FALSE(quirks.videoToolboxWorkaround);
    EXPECT_FALSE(quirks.accurateSeek);
    EXPECT_FALSE(quirks.minimalStreamTime);
    EXPECT_FALSE(quirks.pauseSegments);
    EXPECT_TRUE(quirks.allowBFrames);

    // These accessors return references to the plain fields, so a write through appleMediaClient()
    // shows up as videoToolboxWorkaround. The const copy checks that reading works through the
    // same names.
    quirks.appleMediaClient() = true;
    quirks.seekAccurately() = true;
    quirks.setMinimalStreamTime() = true;
    const TranscodingQuirks copy = quirks;
    EXPECT_TRUE(copy.videoToolboxWorkaround);
    EXPECT_TRUE(copy.accurateSeek);
    EXPECT_TRUE(copy.minimalStreamTime);
    EXPECT_TRUE(copy.appleMediaClient());
}
