// Writes the seeds that our own writers make: media that no encoder here makes (VC-1,
// hand-made H.264 and MPEG video headers) from the test streams of the element suites, in the
// input layout of MediaElementFuzz.cpp (a byte picking the buffer size, then for elements with
// codec data its length in two bytes and the codec data, then the stream), and frame bodies of
// the encoder protocol.
//   fuzz_seed_writer <folder>   writes <folder>/<target>/<seed>
#include "External/Common/Atom.h"
#include "External/Common/Framing.h"
#include "Server/Transcoding/Plugins/Other/H264TestStreams.h"
#include "Server/Transcoding/Plugins/Other/MpegTestStreams.h"
#include "Server/Transcoding/Plugins/Other/Vc1TestStreams.h"

#include <filesystem>
#include <fstream>

namespace {

typedef std::vector<uint8_t> Bytes;
using namespace Vantrell::Halvern::External;

// A null codecData leaves the length field out altogether, whereas a pointer to an empty vector
// writes a length of zero. The choice has to match what the target expects, or it would take
// stream bytes for a length.
void writeSeed(const std::filesystem::path& folder, const std::string& target, const std::string& name,
               uint8_t chunkSelector, const Bytes* codecData, const Bytes& stream)
{
    std::filesystem::create_directories(folder / target);
    Bytes seed{chunkSelector};
    if (codecData)
    {
        // High byte first: 300 bytes of codec data give 1 and 44. Two bytes hold at most 65535, so
        // the codec data must not be longer.
        seed.push_back(static_cast<uint8_t>(codecData->size() >> 8));
        seed.push_back(static_cast<uint8_t>(codecData->size()));
        seed.insert(seed.end(), codecData->begin(), codecData->end());
    }
    seed.insert(seed.end(), stream.begin(), stream.end());
    std::ofstream out(folder / target / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

// Makes three seeds for one target: a progressive and an interlaced sequence with their headers as
// codec data, and a stream that comes without any.
void writeVc1(const std::filesystem::path& folder)
{
    Vc1Test::Sequence progressive;
    Vc1Test::Sequence interlaced;
    interlaced.interlace = true;
    interlaced.displayExtension = false;
    for (const auto& [name, sequence] : {std::pair("progressive", progressive), std::pair("interlaced", interlaced)})
    {
        // The codec data is the sequence header followed directly by an entry point, built from
        // the same sequence as the stream so that the two agree.
        Bytes headers = Vc1Test::sequenceHeader(sequence);
        Vc1Test::append(headers, Vc1Test::entryPoint());
        const Bytes stream = Vc1Test::progressiveStream(sequence, 6, 3);
        writeSeed(folder, "vc1parse2", name, 9, &headers, stream);
    }
    Bytes none;
    // Passing the empty vector, not a null pointer, keeps the two length bytes (0, 0) in the seed,
    // so the stream still starts at the fourth byte.
    writeSeed(folder, "vc1parse2", "stream-only", 15, &none, Vc1Test::progressiveStream(progressive, 4, 2));
}

// Builds one stream of three access units: parameter sets with a first slice, a plain slice, and a
// slice preceded by user data. The parameter sets appear both in the codec data and in the first
// unit.
void writeH264(const std::filesystem::path& folder)
{
    PelloroTest::SpsFields fields;
    const Bytes sps = PelloroTest::craftSps(fields);
    const Bytes pps = PelloroTest::craftPps();
    const Bytes codecData = PelloroTest::avcC({sps}, {pps});
    Bytes stream = PelloroTest::avcAccessUnit({sps, pps, PelloroTest::craftSlice(true)});
    const Bytes p = PelloroTest::avcAccessUnit({PelloroTest::craftSlice(false)});
    stream.insert(stream.end(), p.begin(), p.end());
    const Bytes sei = PelloroTest::avcAccessUnit({PelloroTest::userDataSei(), PelloroTest::craftSlice(false)});
    stream.insert(stream.end(), sei.begin(), sei.end());
    // Both targets get the same bytes twice, differing only in the leading buffer-size byte (15 or
    // 5), which makes four files.
    for (const char* target : {"h264processor", "h264postprocessor"})
    {
        writeSeed(folder, target, "au", 15, &codecData, stream);
        writeSeed(folder, target, "small-buffers", 5, &codecData, stream);
    }
}

// These two targets take no codec data, hence the null pointer: each seed is the byte 15 followed
// at once by the stream.
void writeMpeg(const std::filesystem::path& folder)
{
    using namespace PelloroTest;
    const MpegBytes mpeg2 = mpegSequenceHeader() + mpegSequenceExtension(true) + mpegPictureHeader(1) +
                            mpegPictureCodingExtension(true, false, true) + mpegSlice() + mpegPictureHeader(2, 1) +
                            mpegPictureCodingExtension(false, true, false) + mpegSlice();
    writeSeed(folder, "mpegtimestampparser", "frames", 15, nullptr, Bytes(mpeg2.begin(), mpeg2.end()));
    const MpegBytes mpeg4 = mpeg4VideoObjectLayer() + mpeg4Vop(Vop::I) + mpeg4Vop(Vop::P) + mpeg4Vop(Vop::B) +
                            mpeg4Vop(Vop::P, false);
    writeSeed(folder, "mpeg4timestampparser", "frames", 15, nullptr, Bytes(mpeg4.begin(), mpeg4.end()));
}

// Unlike writeSeed, this puts no selector byte in front. The file holds what frameAtom produced
// from its fifth byte on, so the frame must have at least the four bytes of its length.
void writeFrameBody(const std::filesystem::path& folder, const std::string& name, const Atom& atom)
{
    const std::vector<char> frame = frameAtom(atom);
    std::filesystem::create_directories(folder / "encoder_atom");
    std::ofstream out(folder / "encoder_atom" / name, std::ios::binary);
    out.write(frame.data() + 4, static_cast<std::streamsize>(frame.size() - 4)); // less the length
}

void writeEncoderAtoms(const std::filesystem::path& folder)
{
    // The temporary Ptr owns the atom until the end of the full expression, so the reference stays
    // valid throughout the call.
    writeFrameBody(folder, "end-of-stream", *Atom::Ptr(new EndOfStreamAtom("video")));
    writeFrameBody(folder, "input-accepted", *Atom::Ptr(new InputAcceptedAtom("video", 7)));
    writeFrameBody(folder, "force-key-frame", *Atom::Ptr(new ForceKeyFrameAtom("video")));
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    GstStructure* settings = gst_structure_from_string("settings,bitrate=(int)1000,profile=(string)high", nullptr);
    writeFrameBody(folder, "input-data", *Atom::Ptr(new InputDataAtom("video", caps, nullptr, nullptr, settings)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // Has to come before writeEncoderAtoms, which builds caps and a structure through GStreamer.
    gst_init(nullptr, nullptr);
    const std::filesystem::path folder(argv[1]);
    writeVc1(folder);
    writeH264(folder);
    writeMpeg(folder);
    writeEncoderAtoms(folder);
    return 0;
}
