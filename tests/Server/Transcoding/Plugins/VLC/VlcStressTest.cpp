// Every VLC decoder element through what a pipeline does to a decoder while a person seeks,
// stops and switches items: random flushing seeks (each first picture or stretch of sound
// compared with a reference decoder's of the same time), seeks to the end (drain), stops in the
// middle of the stream, pipelines torn down on one thread while the next one starts on another,
// and a second file in another format joined to the first (new caps). The VLC encoders meet the
// seeks, stops and tear-downs too. Run under AddressSanitizer as well.
#include "Server/Transcoding/Plugins/Other/BitWriter.h"
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const int SEEKS = 200;
const int STOPS = 50;
const int TEARDOWNS = 20;
const GstClockTime DURATION = 4 * GST_SECOND;
// A picture after a seek is right when its mean absolute difference from the stock decoder's
// picture of the same time, over every sample of its three planes, is at most this; two
// neighbouring pictures of the scrolling test pattern differ by 12 to 18.
const double PICTURE_TOLERANCE = 1.0;
// Sound after a seek is right when, from 100 to 200 ms after the reference's first sample (past
// what a decoder rebuilds after a flush), the RMS of its difference from the reference's sound of
// the same times, best aligned within a millisecond, is at most this share of that sound's RMS;
// sound from another stretch of the sweep, or damaged, gives 0.5 and more.
const double SOUND_TOLERANCE = 0.05;

struct StressCase
{
    const char* name;
    const char* file;    // made by ffmpeg (its extension chooses the container), or by GStreamer
    const char* make;    // ffmpeg's arguments, or a GStreamer encoder and muxer (WMV3: written here)
    bool byGStreamer;
    const char* element; // the VLC decoder under test
    const char* stock;   // the reference decoder, or FFMPEG_DECODES: ffmpeg's own decoding
    bool video;
    double soundTolerance;
};

// The reference for sound that GStreamer's stock decoders time or decode otherwise than FFmpeg
// and VLC: ffmpeg's own decoding into a WAV file, read back without a decoder.
const char* const FFMPEG_DECODES = "identity";
// Sound must come after every seek, but no reference decodes it alike: speech codecs rebuild
// their predictors after a flush each their own way, and others as the case says.
const double SOUND_NOT_COMPARED = 0;
// The decoder gives no sound for the stream GStreamer's demuxer makes (see the case): only that
// it survives is checked.
const double SOUND_NOT_EXPECTED = -1;

// A test pattern that scrolls a little every picture, so that no two pictures look alike.
const char* const PICTURE = "-f lavfi -i testsrc=d=4:s=176x144:r=25,scroll=h=0.013:v=0.007 -g 12 ";
// A sweep from 220 to 700 Hz: the same sound never comes twice, so a stretch out of place shows.
const char* const SWEEP = "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*(220*t+60*t*t)):s=48000:d=4\" ";
const char* const SWEEP8K = "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*(220*t+60*t*t)):s=8000:d=4\" -ac 1 ";

std::string video(const std::string& codec)
{
    return std::string(PICTURE) + codec;
}

const StressCase PICTURE_CASES[] = {
    {"wmv1", "wmv1.wmv", "-c:v wmv1", false, "vlcvideodecoder_wmv1", "avdec_wmv1", true, 0},
    {"wmv2", "wmv2.wmv", "-c:v wmv2", false, "vlcvideodecoder_wmv2", "avdec_wmv2", true, 0},
    {"wmv3", "wmv3.wmv", "", true, "vlcvideodecoder_wmv3", "avdec_wmv3", true, 0},
    {"mpeg2", "mpeg2.mkv", "-c:v mpeg2video -bf 2", false, "vlcvideodecoder_mpeg1_mpeg2", "avdec_mpeg2video", true, 0},
    {"mpeg4", "mpeg4.mkv", "-c:v mpeg4 -bf 2", false, "vlcvideodecoder_mpeg4_divx4_divx5", "avdec_mpeg4", true, 0},
    {"msmpeg4v3", "divx3.avi", "-c:v msmpeg4", false, "vlcvideodecoder_divx3_msmpeg3", "avdec_msmpeg4", true, 0},
    {"msmpeg4v2", "msmpeg2.avi", "-c:v msmpeg4v2", false, "vlcvideodecoder_msmpeg2", "avdec_msmpeg4v2", true, 0},
    {"flv1", "flv1.flv", "-c:v flv", false, "vlcvideodecoder_flv1", "avdec_flv", true, 0},
    {"h263", "h263.3gp", "-c:v h263", false, "vlcvideodecoder_h263", "avdec_h263", true, 0},
    {"h264", "h264.mkv", "-c:v libx264 -bf 2", false, "vlcvideodecoder_h264_avc", "avdec_h264", true, 0},
    {"theora", "theora.ogv", "-c:v libtheora", false, "vlcvideodecoder_theora", "theoradec", true, 0},
};

const StressCase SOUND_CASES[] = {
    {"mp3", "sweep.mp3", "-c:a libmp3lame", false, "vlcaudiodecoder_mp3_mp2", "avdec_mp3", false, SOUND_TOLERANCE},
    {"mp2", "sweep.mp2", "-c:a mp2", false, "vlcaudiodecoder_mp3_mp2", "avdec_mp2float", false, SOUND_TOLERANCE},
    {"aac", "aac.m4a", "-c:a aac", false, "vlcaudiodecoder_aac", "avdec_aac", false, SOUND_TOLERANCE},
    {"alac", "alac.m4a", "-c:a alac", false, "vlcaudiodecoder_alac", "avdec_alac", false, SOUND_TOLERANCE},
    // GStreamer's WMA decoder gives the encoder's first frame, which FFmpeg itself and VLC drop.
    {"wmav1", "wmav1.wma", "-c:a wmav1", false, "vlcaudiodecoder_wma1", FFMPEG_DECODES, false, SOUND_TOLERANCE},
    {"wmav2", "wmav2.wma", "-c:a wmav2", false, "vlcaudiodecoder_wma2", FFMPEG_DECODES, false, SOUND_TOLERANCE},
    {"ac3", "ac3.mka", "-ac 6 -c:a ac3", false, "vlcaudiodecoder_ac3", "avdec_ac3", false, SOUND_TOLERANCE},
    {"eac3", "eac3.mka", "-ac 6 -c:a eac3", false, "vlcaudiodecoder_eac3", "avdec_eac3", false, SOUND_TOLERANCE},
    {"dts", "dts.mka", "-ac 2 -c:a dca -strict -2", false, "vlcaudiodecoder_dts", "avdec_dca", false, SOUND_TOLERANCE},
    {"vorbis", "vorbis.ogg", "-c:a libvorbis", false, "vlcaudiodecoder_vorbis", "vorbisdec", false, SOUND_TOLERANCE},
    {"truehd", "truehd.mka", "-c:a truehd -strict -2", false, "vlcaudiodecoder_truehd", "avdec_truehd", false,
     SOUND_TOLERANCE},
    {"mulaw", "mulaw.wav", "-c:a pcm_mulaw", false, "vlcaudiodecoder_mulaw", "mulawdec", false, SOUND_TOLERANCE},
    {"alaw", "alaw.wav", "-c:a pcm_alaw", false, "vlcaudiodecoder_alaw", "alawdec", false, SOUND_TOLERANCE},
    {"gsm", "gsm.mov", "-c:a libgsm", false, "vlcaudiodecoder_gsm", "avdec_gsm", false, SOUND_NOT_COMPARED},
    {"ra144", "ra144.mkv", "-c:a real_144", false, "vlcaudiodecoder_ra1", "avdec_real_144", false, SOUND_NOT_COMPARED},
    // VLC's DVD LPCM module finds no frame sync in what GStreamer's PS demuxer gives it.
    {"lpcmdvd", "lpcm.vob", "-ac 2 -c:a pcm_dvd -f dvd", false, "vlcaudiodecoder_lpcmdvd", FFMPEG_DECODES, false,
     SOUND_NOT_EXPECTED},
    // After a seek GStreamer's TS demuxer's times do not line up with FFmpeg's decoding of the
    // file, and GStreamer's own LPCM decoder misreads FFmpeg's Blu-ray LPCM: nothing to compare.
    {"lpcmbd", "lpcm.m2ts", "-ac 2 -c:a pcm_bluray", false, "vlcaudiodecoder_lpcmbd", FFMPEG_DECODES, false,
     SOUND_NOT_COMPARED},
    {"amr", "amr.3gp", "amrnbenc ! 3gppmux", true, "vlcaudiodecoder_amr", "avdec_amrnb", false, SOUND_NOT_COMPARED},
    {"amrwb", "amrwb.3gp", "voamrwbenc ! 3gppmux", true, "vlcaudiodecoder_amrwb", "amrwbdec", false,
     SOUND_NOT_COMPARED},
};

void PrintTo(const StressCase& c, std::ostream* os)
{
    *os << c.element;
}

void registerVlcComponents()
{
    PelloroTest::ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_TRUE(vlc_components_register()); });
}

// WMV3 (Windows Media Video 9) has no encoder on this platform: its pictures are written bit by
// bit, simple profile, intra only, every block its DC alone (the DC differentials vary, so no two
// pictures look alike), 25 per second.
namespace Wmv3 {

using PelloroTest::BitWriter;

// The sequence header (STRUCT_C) of the codec data: simple profile, no loop filter, the VC-1
// transform (RES_FASTTX), FASTUVMC (simple profile's), no B pictures, implicit quantiser,
// RES_RTM_FLAG set.
std::vector<uint8_t> sequenceHeader()
{
    BitWriter w;
    w.put(0, 2);  // PROFILE: simple
    w.put(0, 2);  // RES_Y411, RES_SPRITE
    w.put(0, 8);  // FRMRTQ_POSTPROC, BITRTQ_POSTPROC
    w.put(0, 3);  // LOOPFILTER, RES_X8, MULTIRES
    w.put(1, 1);  // RES_FASTTX
    w.put(1, 1);  // FASTUVMC
    w.put(0, 1);  // EXTENDED_MV
    w.put(0, 2);  // DQUANT
    w.put(0, 5);  // VSTRANSFORM, RES_TRANSTAB, OVERLAP, SYNCMARKER, RANGERED
    w.put(0, 3);  // MAXBFRAMES
    w.put(0, 2);  // QUANTIZER: implicit
    w.put(0, 1);  // FINTERPFLAG
    w.put(1, 1);  // RES_RTM_FLAG
    return w.bytes();
}

// DC differential codes (code, length) of table 0 for sizes 0 to 8; a sign bit follows all but 0.
const uint32_t LUMA_DC[9][2] = {{0x1, 1}, {0x1, 2}, {0x1, 4}, {0x1, 5}, {0x5, 5},
                                {0x7, 5}, {0x8, 6}, {0xc, 6}, {0x0, 7}};
const uint32_t CHROMA_DC[9][2] = {{0x0, 2}, {0x1, 2}, {0x5, 3}, {0x9, 4}, {0xd, 4},
                                  {0x11, 5}, {0x1d, 5}, {0x1f, 5}, {0x21, 6}};

std::vector<uint8_t> intraPicture(int number, int width, int height)
{
    BitWriter w;
    w.put(uint32_t(number) & 3, 2); // FRMCNT
    w.put(0, 1);                    // PTYPE: I
    w.put(0, 7);                    // BF
    w.put(4, 5);                    // PQINDEX
    w.put(0, 1);                    // HALFQP
    w.put(0, 2);                    // TRANSACFRM, TRANSACFRM2: table 0
    w.put(0, 1);                    // TRANSDCTAB: table 0
    int block = 0;
    for (int macroblock = 0; macroblock < (width / 16) * (height / 16); ++macroblock)
    {
        w.put(1, 1); // CBPCY 0: no AC coefficients
        w.put(0, 1); // ACPRED
        for (int i = 0; i < 6; ++i, ++block)
        {
            const int difference = (block * 7 + number * 3) % 17 - 8; // -8 to 8, evenly
            const uint32_t* code = (i < 4 ? LUMA_DC : CHROMA_DC)[std::abs(difference)];
            w.put(code[0], int(code[1]));
            if (difference != 0)
                w.put(difference < 0 ? 1 : 0, 1);
        }
    }
    return w.finish();
}

// 4 s of pictures in an ASF file.
void write(const std::string& path, int width, int height)
{
    std::string header;
    for (uint8_t byte : sequenceHeader())
    {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        header += hex;
    }
    const std::string description = "appsrc name=src format=time caps=\"video/x-wmv,wmvversion=3,format=WMV3,width=" +
                                    std::to_string(width) + ",height=" + std::to_string(height) +
                                    ",framerate=25/1,codec_data=(buffer)" + header +
                                    "\" ! m.video_0 asfmux name=m ! filesink location=\"" + path + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error)
        throw std::runtime_error(description + ": " + (error ? error->message : "no pipeline"));
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int number = 0; number < 100; ++number)
    {
        const std::vector<uint8_t> picture = intraPicture(number, width, height);
        GstBuffer* buffer = gst_buffer_new_memdup(picture.data(), picture.size());
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GstClockTime(number) * GST_SECOND / 25;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    gst_object_unref(source);
    const bool ended = PelloroTest::playToEnd(pipeline, 60);
    gst_object_unref(pipeline);
    if (!ended)
        throw std::runtime_error("could not write " + path);
}

} // namespace Wmv3

// The fixture of c (at width × height for WMV3), made once per test program.
std::string fixture(const StressCase& c, int width = 176, int height = 144)
{
    const bool narrowband = std::strcmp(c.name, "gsm") == 0 || std::strcmp(c.name, "ra144") == 0;
    if (!c.byGStreamer)
        return PelloroTest::mediaFixture(c.file, c.video ? video(c.make)
                                                         : (narrowband ? SWEEP8K : SWEEP) + std::string(c.make));
    static std::mutex mutex;
    static PelloroTest::TempDir dir;
    static std::map<std::string, std::string> made;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-" + c.file;
    if (made.count(name))
        return made[name];
    const std::string path = dir.file(name);
    if (c.video)
    {
        Wmv3::write(path, width, height);
        made[name] = path;
        return path;
    }
    const bool wide = std::strcmp(c.name, "amrwb") == 0;
    const std::string description = std::string("audiotestsrc wave=sine freq=440 samplesperbuffer=256 num-buffers=") +
                                    (wide ? "250" : "125") + " ! audio/x-raw,rate=" + (wide ? "16000" : "8000") +
                                    ",channels=1 ! audioconvert ! " + c.make + " ! filesink location=\"" + path + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error)
        throw std::runtime_error(description + ": " + (error ? error->message : "no pipeline"));
    const bool ended = PelloroTest::playToEnd(pipeline, 60);
    gst_object_unref(pipeline);
    if (!ended)
        throw std::runtime_error("could not make " + path);
    made[name] = path;
    return path;
}

// What the reference decodes: the fixture, or ffmpeg's decoding of it.
std::string referencePath(const StressCase& c, const std::string& path)
{
    if (c.stock != FFMPEG_DECODES)
        return path;
    return PelloroTest::mediaFixture(std::string(c.file) + ".wav",
                                     "-i " + PelloroTest::shellQuote(path) + " -c:a pcm_f32le");
}

std::string decodeDescription(const StressCase& c, const std::string& path, const char* decoder, bool dropping)
{
    const std::string convert = c.video ? " ! videoconvert ! video/x-raw,format=I420"
                                        : " ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved";
    const std::string sink = dropping ? " ! appsink name=out sync=false max-buffers=1 drop=true"
                                      : " ! appsink name=out sync=false max-buffers=2";
    return "filesrc location=\"" + path + "\" ! parsebin ! " + decoder + convert + sink;
}

struct Decoded
{
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    std::vector<guint8> bytes;
    GstCaps* caps = nullptr;

    Decoded() = default;
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    ~Decoded()
    {
        if (caps)
            gst_caps_unref(caps);
    }
};

// A pipeline that ends in an appsink named "out", driven and pulled from the test's thread.
class Pipeline
{
public:
    // quiet: errors end a pull but fail nothing (a decoder that gives nothing ends in one).
    explicit Pipeline(const std::string& description, bool quiet = false) : _quiet(quiet)
    {
        GError* error = nullptr;
        _pipeline = gst_parse_launch(description.c_str(), &error);
        if (error)
        {
            ADD_FAILURE() << error->message << "\n" << description;
            g_error_free(error);
        }
        if (_pipeline)
            _sink = gst_bin_get_by_name(GST_BIN(_pipeline), "out");
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() { stop(); }

    bool valid() const { return _pipeline && _sink; }

    // An element of the pipeline by name, with a new reference.
    GstElement* element(const char* name) { return gst_bin_get_by_name(GST_BIN(_pipeline), name); }

    bool play()
    {
        return gst_element_set_state(_pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    // Sets the pipeline to NULL and drops it; what a stop or a switch to the next item does.
    void stop()
    {
        if (_sink)
            gst_object_unref(_sink);
        _sink = nullptr;
        if (_pipeline)
        {
            gst_element_set_state(_pipeline, GST_STATE_NULL);
            gst_object_unref(_pipeline);
        }
        _pipeline = nullptr;
    }

    bool seek(GstClockTime position, GstSeekFlags how)
    {
        return gst_element_seek_simple(_pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | how),
                                       gint64(position));
    }

    // The next decoded buffer; false at the end of the stream, on an error (a test failure) or
    // after 20 s.
    bool pull(Decoded& decoded)
    {
        const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < deadline)
        {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(_sink), 20 * GST_MSECOND);
            if (sample)
            {
                GstBuffer* buffer = gst_sample_get_buffer(sample);
                decoded.pts = GST_BUFFER_PTS(buffer);
                decoded.bytes.resize(gst_buffer_get_size(buffer));
                gst_buffer_extract(buffer, 0, decoded.bytes.data(), decoded.bytes.size());
                if (decoded.caps)
                    gst_caps_unref(decoded.caps);
                decoded.caps = gst_caps_ref(gst_sample_get_caps(sample));
                gst_sample_unref(sample);
                return true;
            }
            if (gst_app_sink_is_eos(GST_APP_SINK(_sink)))
                return false;
            if (failed())
                return false;
        }
        if (!_quiet)
            ADD_FAILURE() << "nothing decoded within 20 s";
        return false;
    }

    // Whether an error was posted (a test failure with its text).
    bool failed()
    {
        GstBus* bus = gst_element_get_bus(_pipeline);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (!message)
            return false;
        if (_quiet)
        {
            gst_message_unref(message);
            return true;
        }
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        ADD_FAILURE() << error->message << " (" << (debug ? debug : "") << ")";
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
        return true;
    }

private:
    bool _quiet;
    GstElement* _pipeline = nullptr;
    GstElement* _sink = nullptr;
};

// The stock decoder's output by time, and for sound its rate and channels.
struct Reference
{
    std::map<GstClockTime, std::vector<guint8>> buffers;
    gint rate = 0;
    gint channels = 0;
};

void decodeReference(const StressCase& c, const std::string& path, Reference& reference)
{
    Pipeline pipeline(decodeDescription(c, referencePath(c, path), c.stock, false));
    ASSERT_TRUE(pipeline.valid());
    ASSERT_TRUE(pipeline.play());
    Decoded decoded;
    while (pipeline.pull(decoded))
    {
        if (!c.video && reference.rate == 0)
        {
            GstAudioInfo info;
            ASSERT_TRUE(gst_audio_info_from_caps(&info, decoded.caps));
            reference.rate = GST_AUDIO_INFO_RATE(&info);
            reference.channels = GST_AUDIO_INFO_CHANNELS(&info);
        }
        reference.buffers[decoded.pts] = decoded.bytes;
    }
    ASSERT_FALSE(pipeline.failed());
    ASSERT_GT(reference.buffers.size(), 10u) << c.stock;
}

double meanDifference(const std::vector<guint8>& a, const std::vector<guint8>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return a.empty() ? 0 : sum / double(a.size());
}

// The first picture after a seek, against the stock decoder's picture of the same time.
void checkPictureAfterSeek(Pipeline& pipeline, const Reference& reference, GstClockTime target, bool accurate)
{
    Decoded decoded;
    ASSERT_TRUE(pipeline.pull(decoded)) << "nothing after a seek to " << GST_TIME_AS_MSECONDS(target) << " ms";
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(decoded.pts));
    if (accurate)
    {
        EXPECT_LT(decoded.pts, target + 100 * GST_MSECOND) << "seek to " << GST_TIME_AS_MSECONDS(target) << " ms";
    }
    // The picture showing at that time: a picture that began before an accurate seek's target
    // comes out clipped to start there.
    auto it = reference.buffers.upper_bound(decoded.pts);
    ASSERT_NE(it, reference.buffers.begin());
    --it;
    ASSERT_LT(decoded.pts - it->first, 40 * GST_MSECOND) << "no stock picture at " << decoded.pts;
    ASSERT_EQ(it->second.size(), decoded.bytes.size());
    EXPECT_LE(meanDifference(decoded.bytes, it->second), PICTURE_TOLERANCE)
        << "picture at " << GST_TIME_AS_MSECONDS(decoded.pts) << " ms after a seek to "
        << GST_TIME_AS_MSECONDS(target) << " ms";
}

// The sound a pipeline gives after a seek: the time of its first sample and its interleaved
// samples, collected until `enough` says so or the stream ends.
struct Sound
{
    GstClockTime first = GST_CLOCK_TIME_NONE;
    std::vector<float> samples;
};

template <class Enough>
void collectSound(Pipeline& pipeline, Sound& sound, Enough enough)
{
    Decoded decoded;
    while (!enough(sound) && pipeline.pull(decoded))
    {
        if (!GST_CLOCK_TIME_IS_VALID(sound.first))
            sound.first = decoded.pts;
        const float* data = reinterpret_cast<const float*>(decoded.bytes.data());
        sound.samples.insert(sound.samples.end(), data, data + decoded.bytes.size() / sizeof(float));
    }
}

// How far `ours` from frame `start` on (a fractional frame, read between samples) is from
// `theirs` from frame `theirStart` on, over `frames` frames: the RMS of the difference as a share
// of the RMS of theirs.
double soundDifference(const std::vector<float>& ours, double start, const std::vector<float>& theirs,
                       size_t theirStart, size_t frames, size_t channels)
{
    double difference = 0;
    double power = 0;
    for (size_t frame = 0; frame < frames; ++frame)
    {
        const double position = start + double(frame);
        const size_t before = size_t(position);
        const double weight = position - double(before);
        for (size_t channel = 0; channel < channels; ++channel)
        {
            const double a =
                (1 - weight) * ours[before * channels + channel] + weight * ours[(before + 1) * channels + channel];
            const double b = theirs[(theirStart + frame) * channels + channel];
            difference += (a - b) * (a - b);
            power += b * b;
        }
    }
    return std::sqrt(difference / power);
}

// The sound after a seek, against the reference's after the same seek: from 100 to 200 ms after
// the reference's first sample (past what a decoder rebuilds after a flush) they must agree
// within SOUND_TOLERANCE, timed within a millisecond (the unit of ASF's times).
void checkSoundAfterSeek(Pipeline& pipeline, Pipeline& stock, const Reference& reference, GstClockTime target,
                         double tolerance)
{
    const size_t channels = size_t(reference.channels);
    const size_t window = size_t(reference.rate) / 10;
    const size_t slack = size_t(reference.rate) / 1000 + 2;
    Sound theirs;
    collectSound(stock, theirs, [&](const Sound& s) { return s.samples.size() >= 2 * window * channels; });
    Sound ours;
    if (theirs.samples.size() < 2 * window * channels)
    {
        // The end came first: nothing to compare, but sound must come.
        collectSound(pipeline, ours, [](const Sound& s) { return !s.samples.empty(); });
        ASSERT_FALSE(pipeline.failed());
        return;
    }
    const GstClockTime from = theirs.first + 100 * GST_MSECOND;
    collectSound(pipeline, ours, [&](const Sound& s) {
        return GST_CLOCK_TIME_IS_VALID(s.first) && s.first <= from &&
               s.samples.size() >= (size_t(gst_util_uint64_scale(from - s.first, guint64(reference.rate),
                                                                  GST_SECOND)) + window + slack + 2) * channels;
    });
    ASSERT_FALSE(pipeline.failed());
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(ours.first)) << "nothing after a seek to " << GST_TIME_AS_MSECONDS(target);
    ASSERT_LE(ours.first, from) << "sound after a seek to " << GST_TIME_AS_MSECONDS(target) << " ms starts late";
    const size_t ourStart = size_t(gst_util_uint64_scale_round(from - ours.first, guint64(reference.rate), GST_SECOND));
    ASSERT_LE((ourStart + window + slack + 2) * channels, ours.samples.size())
        << "sound after a seek to " << GST_TIME_AS_MSECONDS(target) << " ms ends early";
    // The best whole-sample fit within the slack, then the best fit around it in eighths.
    double best = 1e9;
    size_t bestStart = ourStart;
    for (size_t start = ourStart > slack ? ourStart - slack : 0; start <= ourStart + slack; ++start)
    {
        const double difference =
            soundDifference(ours.samples, double(start), theirs.samples, window, window, channels);
        if (difference < best)
        {
            best = difference;
            bestStart = start;
        }
    }
    for (int eighths = -7; eighths <= 7; ++eighths)
    {
        const double start = double(bestStart) + eighths / 8.0;
        if (start >= 0)
            best = std::min(best, soundDifference(ours.samples, start, theirs.samples, window, window, channels));
    }
    EXPECT_LE(best, tolerance) << "sound at " << GST_TIME_AS_MSECONDS(from) << " ms after a seek to "
                               << GST_TIME_AS_MSECONDS(target) << " ms (ours from "
                               << GST_TIME_AS_USECONDS(ours.first) << " us, the reference's from "
                               << GST_TIME_AS_USECONDS(theirs.first) << " us)";
}

// Sound must come after a seek; what it is, is not compared.
void checkSoundComes(Pipeline& pipeline, GstClockTime target)
{
    Decoded decoded;
    EXPECT_TRUE(pipeline.pull(decoded)) << "nothing after a seek to " << GST_TIME_AS_MSECONDS(target) << " ms";
}

// Stops pipelines in the middle of their stream, each after 0 to 6 buffers: the decoder is
// stopped in the middle of its work. gives: whether the element gives any output.
void stopInTheMiddle(const std::string& description, bool gives, std::mt19937& random)
{
    SCOPED_TRACE("stops in the middle of the stream");
    std::uniform_int_distribution<int> pulls(0, 6);
    for (int i = 0; i < STOPS && !::testing::Test::HasFatalFailure(); ++i)
    {
        Pipeline pipeline(description, !gives);
        ASSERT_TRUE(pipeline.valid() && pipeline.play());
        Decoded decoded;
        for (int n = pulls(random); n > 0 && pipeline.pull(decoded); --n)
        {
        }
        EXPECT_FALSE(gives && pipeline.failed());
    }
}

// Tears each playing pipeline down on another thread while the next one starts, as a switch
// to the next item does.
void tearDownBesideNew(const std::string& description, bool gives)
{
    SCOPED_TRACE("tear-down beside a new pipeline");
    std::unique_ptr<Pipeline> playing(new Pipeline(description, !gives));
    Decoded decoded;
    ASSERT_TRUE(playing->valid() && playing->play() && (playing->pull(decoded) || !gives));
    for (int i = 0; i < TEARDOWNS && !::testing::Test::HasFatalFailure(); ++i)
    {
        std::thread tearDown([old = playing.release()] { delete old; });
        playing.reset(new Pipeline(description, !gives));
        const bool started = playing->valid() && playing->play() && (playing->pull(decoded) || !gives);
        tearDown.join();
        ASSERT_TRUE(started);
    }
    EXPECT_FALSE(gives && playing->failed());
}

class VlcStress : public ::testing::TestWithParam<StressCase>
{
};

TEST_P(VlcStress, SurvivesSeeksStopsAndTeardowns)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVlcComponents();
    const StressCase& c = GetParam();
    ASSERT_TRUE(PelloroTest::toolFound(gst_element_factory_find(c.stock) != nullptr, c.stock));
    const std::string path = fixture(c);
    Reference reference;
    ASSERT_NO_FATAL_FAILURE(decodeReference(c, path, reference));
    std::mt19937 random(20260);
    const bool gives = c.video || c.soundTolerance != SOUND_NOT_EXPECTED;

    {
        SCOPED_TRACE("seeks");
        Pipeline pipeline(decodeDescription(c, path, c.element, false), !gives);
        ASSERT_TRUE(pipeline.valid());
        ASSERT_TRUE(pipeline.play());
        Decoded first;
        ASSERT_TRUE(pipeline.pull(first) || !gives);
        // Sound is compared with the stock decoder's after the same seeks.
        std::unique_ptr<Pipeline> stock;
        if (!c.video)
        {
            stock.reset(new Pipeline(decodeDescription(c, referencePath(c, path), c.stock, false)));
            ASSERT_TRUE(stock->valid() && stock->play() && stock->pull(first));
        }
        // Sound from half a second on: decoders treat an encoder's start-up delay differently.
        std::uniform_int_distribution<guint64> anywhere(c.video ? 0 : GST_SECOND / 2, DURATION - 600 * GST_MSECOND);
        for (int i = 0; i < SEEKS && !HasFatalFailure(); ++i)
        {
            if (i % 25 == 24)
            {
                // To the last moments and on to the end: the decoder drains.
                ASSERT_TRUE(pipeline.seek(DURATION - 200 * GST_MSECOND, GST_SEEK_FLAG_KEY_UNIT));
                Decoded rest;
                while (pipeline.pull(rest))
                {
                }
                ASSERT_FALSE(gives && pipeline.failed());
                continue;
            }
            const GstClockTime target = anywhere(random);
            const bool accurate = i % 2 == 0;
            const GstSeekFlags how = accurate ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT;
            ASSERT_TRUE(pipeline.seek(target, how));
            if (c.video)
            {
                ASSERT_NO_FATAL_FAILURE(checkPictureAfterSeek(pipeline, reference, target, accurate));
            }
            else
            {
                ASSERT_TRUE(stock->seek(target, how));
                if (c.soundTolerance > 0)
                {
                    ASSERT_NO_FATAL_FAILURE(checkSoundAfterSeek(pipeline, *stock, reference, target, c.soundTolerance));
                }
                else if (c.soundTolerance == SOUND_NOT_COMPARED)
                {
                    checkSoundComes(pipeline, target);
                }
            }
        }
        EXPECT_FALSE(gives && pipeline.failed());
    }

    ASSERT_NO_FATAL_FAILURE(stopInTheMiddle(decodeDescription(c, path, c.element, true), gives, random));
    ASSERT_NO_FATAL_FAILURE(tearDownBesideNew(decodeDescription(c, path, c.element, true), gives));
}

// Decodes the files in order as one stream through decoder, and counts what comes out by caps.
void decodeJoined(const std::vector<std::string>& files, const std::string& decoder, const std::string& convert,
                  std::map<std::string, size_t>& bytes)
{
    std::string description = "concat name=c ! " + decoder + convert +
                              " ! appsink name=out sync=false max-buffers=2 ";
    for (size_t i = 0; i < files.size(); ++i)
        description += "filesrc location=\"" + files[i] + "\" ! parsebin name=p" + std::to_string(i) + " ";
    Pipeline pipeline(description);
    ASSERT_TRUE(pipeline.valid());
    // Each parser's pad goes to its own input of concat, in the files' order.
    for (size_t i = 0; i < files.size(); ++i)
    {
        GstElement* concat = pipeline.element("c");
        GstPad* input = gst_element_request_pad_simple(concat, "sink_%u");
        GstElement* parser = pipeline.element(("p" + std::to_string(i)).c_str());
        g_signal_connect_data(parser, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer sink) {
                                  gst_pad_link(pad, static_cast<GstPad*>(sink));
                              }),
                              input, reinterpret_cast<GClosureNotify>(+[](gpointer pad, GClosure*) {
                                  gst_object_unref(pad);
                              }),
                              GConnectFlags(0));
        gst_object_unref(parser);
        gst_object_unref(concat);
    }
    ASSERT_TRUE(pipeline.play());
    Decoded decoded;
    while (pipeline.pull(decoded))
    {
        gchar* caps = gst_caps_to_string(decoded.caps);
        bytes[caps] += decoded.bytes.size();
        g_free(caps);
    }
    ASSERT_FALSE(pipeline.failed());
}

class VlcRenegotiation : public ::testing::TestWithParam<StressCase>
{
};

// A second file of the same codec in another format follows the first in one stream: the
// decoder gets new caps in the middle and must give all it gives for each file alone.
TEST_P(VlcRenegotiation, DecodesAcrossNewCaps)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVlcComponents();
    const StressCase& c = GetParam();
    const std::string first = fixture(c);
    const std::string second =
        c.byGStreamer ? fixture(c, 128, 96)
                      : PelloroTest::mediaFixture(std::string("other-") + c.file,
                                                  (c.video ? video(c.make) + " -s 128x96"
                                                           : std::string(SWEEP) + c.make + " -ac 1 -ar 32000"));
    const std::string convert = c.video ? " ! videoconvert ! video/x-raw,format=I420"
                                        : " ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved";
    std::map<std::string, size_t> joined;
    ASSERT_NO_FATAL_FAILURE(decodeJoined({first, second}, c.element, convert, joined));
    std::map<std::string, size_t> alone;
    ASSERT_NO_FATAL_FAILURE(decodeJoined({first}, c.element, convert, alone));
    ASSERT_NO_FATAL_FAILURE(decodeJoined({second}, c.element, convert, alone));
    ASSERT_EQ(alone.size(), 2u) << "the two files decode to different formats";
    ASSERT_EQ(joined.size(), alone.size());
    for (const auto& format : alone)
    {
        const auto found = joined.find(format.first);
        ASSERT_NE(found, joined.end()) << format.first;
        GstCaps* caps = gst_caps_from_string(format.first.c_str());
        GstVideoInfo picture;
        GstAudioInfo sound;
        // MP3's decoder ends the first file with or without a tail of a few hundred samples, as
        // the switch to the next file meets its drain; less than half an MP3 frame is allowed.
        const size_t slack = !c.video && gst_audio_info_from_caps(&sound, caps) ? 576 * size_t(sound.bpf) : 0;
        EXPECT_LE(std::max(found->second, format.second) - std::min(found->second, format.second), slack)
            << format.first << ": " << found->second << " bytes joined, " << format.second << " alone";
        // Each file has all its pictures, as ffmpeg wrote them.
        if (c.video && gst_video_info_from_caps(&picture, caps))
        {
            EXPECT_EQ(format.second, 100 * GST_VIDEO_INFO_SIZE(&picture)) << format.first;
        }
        gst_caps_unref(caps);
    }
}

struct EncoderCase
{
    const char* name;
    const char* element;
    const char* input; // raw audio caps before the encoder
};

void PrintTo(const EncoderCase& c, std::ostream* os)
{
    *os << c.element;
}

const EncoderCase ENCODER_CASES[] = {
    {"ac3", "vlcaudioencoder_ac3", "audio/x-raw,rate=48000,channels=6,channel-mask=(bitmask)0x3f"},
    {"mp4", "vlcaudioencoder_mp4", "audio/x-raw,rate=48000,channels=2"},
};

class VlcEncoderStress : public ::testing::TestWithParam<EncoderCase>
{
};

// The encoders meet the same: flushing seeks (each followed by encoded output), stops in the
// middle, tear-downs beside a new pipeline.
TEST_P(VlcEncoderStress, SurvivesSeeksStopsAndTeardowns)
{
    registerVlcComponents();
    const EncoderCase& c = GetParam();
    const auto description = [&](bool dropping) {
        return std::string("audiotestsrc wave=sine ! audioconvert ! ") + c.input + " ! " +
               c.element + (dropping ? " ! appsink name=out sync=false max-buffers=1 drop=true"
                                     : " ! appsink name=out sync=false max-buffers=2");
    };
    std::mt19937 random(20261);
    {
        SCOPED_TRACE("seeks");
        Pipeline pipeline(description(false));
        ASSERT_TRUE(pipeline.valid() && pipeline.play());
        Decoded encoded;
        ASSERT_TRUE(pipeline.pull(encoded));
        std::uniform_int_distribution<guint64> anywhere(0, 3 * GST_SECOND);
        for (int i = 0; i < SEEKS && !HasFatalFailure(); ++i)
        {
            ASSERT_TRUE(pipeline.seek(anywhere(random), i % 2 ? GST_SEEK_FLAG_KEY_UNIT : GST_SEEK_FLAG_ACCURATE));
            EXPECT_TRUE(pipeline.pull(encoded)) << "nothing encoded after seek " << i;
        }
    }
    ASSERT_NO_FATAL_FAILURE(stopInTheMiddle(description(true), true, random));
    ASSERT_NO_FATAL_FAILURE(tearDownBesideNew(description(true), true));
}

// Ends the threads the pipelines leave behind before the program ends: GLib keeps idle pool
// threads until they have waited 15 s, and LeakSanitizer's check at exit trips over a thread
// that is going away meanwhile.
class EndIdleThreads : public ::testing::Environment
{
public:
    void TearDown() override
    {
        gst_task_cleanup_all();
        g_thread_pool_set_max_unused_threads(0);
        g_thread_pool_stop_unused_threads();
        EXPECT_TRUE(PelloroTest::waitUntil([] { return threadCount() == 1; }, 10000)) << threadCount() << " threads";
    }

private:
    static int threadCount()
    {
        GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
        int count = 0;
        while (tasks && g_dir_read_name(tasks))
            ++count;
        if (tasks)
            g_dir_close(tasks);
        return count;
    }
};

const ::testing::Environment* const endIdleThreads = ::testing::AddGlobalTestEnvironment(new EndIdleThreads);

// The sound cases whose codec also takes mono at 32 kHz, the second file's format.
std::vector<StressCase> renegotiatedSoundCases()
{
    const std::set<std::string> names = {"mp3", "mp2", "aac", "alac", "wmav1", "wmav2", "ac3", "eac3", "vorbis",
                                         "mulaw", "alaw"};
    std::vector<StressCase> cases;
    for (const StressCase& c : SOUND_CASES)
    {
        if (names.count(c.name))
            cases.push_back(c);
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<StressCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Video, VlcStress, ::testing::ValuesIn(PICTURE_CASES), caseName);
INSTANTIATE_TEST_SUITE_P(Audio, VlcStress, ::testing::ValuesIn(SOUND_CASES), caseName);
INSTANTIATE_TEST_SUITE_P(Video, VlcRenegotiation, ::testing::ValuesIn(PICTURE_CASES), caseName);
INSTANTIATE_TEST_SUITE_P(Encoders, VlcEncoderStress, ::testing::ValuesIn(ENCODER_CASES),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Audio, VlcRenegotiation, ::testing::ValuesIn(renegotiatedSoundCases()), caseName);

} // namespace
