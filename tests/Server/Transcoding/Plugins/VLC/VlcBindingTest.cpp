// The binding over Debian's VLC 3.0: the shared instance, its version and plug-in folder, the
// libraries mapped once for all users, the delayed release on the GLib main loop, VLC objects
// made with the resolved entry points, and the version texts.
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/Plugins/VLC/DecoderOwner.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/LibraryLocator.h"
#include "Server/Transcoding/Plugins/VLC/Methods.h"
#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"
#include "Server/Transcoding/Plugins/VLC/Structures_3_0.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"
#include "support/MainLoopThread.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Vantrell::VLC;
using Vantrell::Halvern::Transcoding::CodecUtil;

namespace {

// Exercises the VLC binding against the installed libraries, centred on a count of uses: every
// getInstance() is paired with a release, and VLC is unloaded when the last use goes.
// librariesUnused() is the probe for that state. Because the instance, the library manager and the
// release delay are shared by the whole process, a test has to give back what it took, or later
// checks for unused libraries fail. Helper objects that hold a use of their own live in inner
// blocks, which end before the final release.
const std::string LIBRARY_FOLDER = "/usr/lib/" PELLORO_TEST_MULTIARCH;

// The distinct files of this process's mappings whose name begins with prefix.
std::set<std::string> mappedFiles(const std::string& prefix)
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line))
    {
        // Anonymous mappings and entries such as [heap] contain no slash and are skipped.
        const std::string::size_type slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        // Only the file name after the last slash is compared, and "libvlc.so" does not match
        // libvlccore.so because of the dot. What goes into the set is the text after the fourth
        // space, the inode and path. The addresses, permissions and offsets that differ between
        // the segments of one library are left out, so its several mappings count once, while a
        // second copy would count again.
        if (path.compare(path.rfind('/') + 1, prefix.size(), prefix) == 0)
            files.insert(line.substr(line.find(' ', line.find(' ', line.find(' ', line.find(' ') + 1) + 1) + 1) + 1));
    }
    return files;
}

bool librariesUnused()
{
    try
    {
        // The manager throws while no use is held, and that exception is the answer. Asking takes
        // no use itself: in the first test a single release after this probe is enough to unload
        // VLC.
        SharedLibraryManager::instance().getLibVLC();
        return false;
    }
    catch (const Poco::IllegalStateException&)
    {
        return true;
    }
}

} // namespace

TEST(VlcBinding, DebianVlcIsSharedByItsUsersAndReleasedLater)
{
    PelloroTest::ensureGstInit();
    // A fresh search, which sets the plug-in folder again.
    LibraryLocator::instance().setSearchFolders(LibraryLocator::SearchFolders::system());
    // Cleared after the search folders are set, so the value checked below must come from
    // getInstance().
    unsetenv("VLC_PLUGIN_PATH");
    // Starts as true so that the check below proves getInstance() wrote to it.
    bool wrongArchitecture = true;
    Instance* first = Instance::getInstance(&wrongArchitecture);
    ASSERT_NE(first, nullptr) << "Debian's VLC (libvlc5, vlc-plugin-base) must be installed";
    EXPECT_FALSE(wrongArchitecture);
    EXPECT_NE(first->handle(), nullptr);
    // 4 is the code for the 3.0 series, as in the table of VersionTexts.
    EXPECT_EQ(first->getVersion(), 4);
    ASSERT_NE(getenv("VLC_PLUGIN_PATH"), nullptr);
    EXPECT_EQ(std::string(getenv("VLC_PLUGIN_PATH")), LIBRARY_FOLDER + "/vlc/plugins");

    Instance* second = Instance::getInstance();
    EXPECT_EQ(second, first);
    // The delay is shortened before the status query because that query schedules a release of its
    // own, which would otherwise wait for the normal delay.
    Instance::setReleaseDelayForTesting(20);
    EXPECT_EQ(CodecUtil::getVLCStatus(), 1);
    // Two users and the status query have all asked for VLC by now, yet each library must be
    // mapped from a single file.
    EXPECT_EQ(mappedFiles("libvlccore.so").size(), 1u);
    EXPECT_EQ(mappedFiles("libvlc.so").size(), 1u);

    // Three uses (two users and the status query, which schedules its own release).
    Instance::setReleaseDelayForTesting(20);
    // Scheduled releases are run by the main loop, so they need this thread. The two calls below
    // and the one from the status query make three, matching the three uses; with one fewer the
    // libraries would stay loaded and the wait would fail.
    PelloroTest::MainLoopThread loop;
    loop.start();
    Instance::scheduleRelease();
    Instance::scheduleRelease();
    EXPECT_TRUE(PelloroTest::waitUntil(librariesUnused, 10000)) << "the last release unloads VLC";
    loop.stop();

    Instance* next = Instance::getInstance();
    ASSERT_NE(next, nullptr) << "a new instance after the last release";
    EXPECT_EQ(next->getVersion(), 4);
    EXPECT_FALSE(librariesUnused());
    // Called directly, the release takes effect at once and needs no main loop, so the next line
    // can check without waiting.
    Instance::_release(nullptr);
    EXPECT_TRUE(librariesUnused());
    // The delay is static and would otherwise stay short for whatever runs later in this process.
    Instance::setReleaseDelayForTesting(Instance::RELEASE_DELAY_MS);
}

TEST(VlcBinding, MakesVlcObjectsUnderTheInstance)
{
    PelloroTest::ensureGstInit();
    Instance* instance = Instance::getInstance();
    ASSERT_NE(instance, nullptr);
    {
        typedef Structures_3_0 S;
        // This object holds its own use of the libraries. The enclosing block destroys it before
        // the instance is released; if it lived longer, the check at the end would still find VLC
        // in use.
        Methods<S> methods;
        S::vlc_object_t* parent = S::internalObject(instance->handle());
        ASSERT_NE(parent, nullptr);

        S::decoder_t* decoder = static_cast<S::decoder_t*>(methods.vlc_object_create(parent, S::DECODER_SIZE));
        ASSERT_NE(decoder, nullptr);
        // The module search looks at the input format, so codec, rate and channels are filled in
        // first. The output format starts with codec 0 because choosing it is up to the decoder
        // module.
        methods.es_format_Init(&decoder->fmt_in, AUDIO_ES, VLC_FOURCC('m', 'p', 'g', 'a'));
        decoder->fmt_in.audio.i_rate = 48000;
        decoder->fmt_in.audio.i_channels = 2;
        methods.es_format_Init(&decoder->fmt_out, AUDIO_ES, 0);
        // With no name given and strict set to false, any audio decoder that accepts the format
        // will do.
        S::module_t* module = methods.module_need(VLC_OBJECT(decoder), S::AUDIO_DECODER, nullptr, false);
        EXPECT_NE(module, nullptr) << "an MPEG audio decoder of vlc-plugin-base";
        // The search is checked with EXPECT, not ASSERT, so a failure still reaches the cleanup
        // below, and only a module that was found is given back.
        if (module)
            methods.module_unneed(VLC_OBJECT(decoder), module);
        // The module goes first because it works on these formats; they are cleaned while the
        // decoder that contains them still exists.
        methods.es_format_Clean(&decoder->fmt_in);
        methods.es_format_Clean(&decoder->fmt_out);
        methods.vlc_object_release(VLC_OBJECT(decoder));

        S::block_t* block = methods.block_Alloc(188);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->i_buffer, 188u);
        // A block is freed through its own release function, since how it was allocated is known
        // only to its maker.
        block->pf_release(block);

        for (size_t size : {S::FILTER_SIZE, S::ENCODER_SIZE})
        {
            S::vlc_object_t* object = static_cast<S::vlc_object_t*>(methods.vlc_object_create(parent, size));
            ASSERT_NE(object, nullptr) << size;
            methods.vlc_object_release(object);
        }
        // These two are only checked for having been resolved; no picture is made here.
        EXPECT_NE(methods.picture_Hold, nullptr);
        EXPECT_NE(methods.picture_Release, nullptr);
    }
    Instance::_release(nullptr);
    EXPECT_TRUE(librariesUnused()) << "the entry-point set gave its use back";
}

// What VLC's codec modules ask of their decoder's owner through libvlccore, asked of the
// bridge's owner: FFmpeg's video decoder aborts pending pictures on every flush (a seek), which
// reads libvlccore's idea of the owner behind p_owner.
TEST(VlcBinding, DecoderOwnerAnswersLibvlccoresOwnerCalls)
{
    PelloroTest::ensureGstInit();
    Instance* instance = Instance::getInstance();
    ASSERT_NE(instance, nullptr);
    {
        typedef Structures_3_0 S;
        Methods<S> methods;
        SharedLibraryManager& manager = SharedLibraryManager::instance();
        // Each pointer is declared with the exact signature of the libvlccore function, since a
        // symbol looked up by name carries no type that could be checked.
        void (*abortPictures)(S::decoder_t*, bool) = nullptr;
        int (*getAttachments)(S::decoder_t*, S::input_attachment_t***, int*) = nullptr;
        S::vlc_tick_t (*getDisplayDate)(S::decoder_t*, S::vlc_tick_t) = nullptr;
        int (*getDisplayRate)(S::decoder_t*) = nullptr;
        S::subpicture_t* (*newSubpicture)(S::decoder_t*, const S::subpicture_updater_t*) = nullptr;
        manager.getVLCCoreMethod(abortPictures, "decoder_AbortPictures", true);
        manager.getVLCCoreMethod(getAttachments, "decoder_GetInputAttachments", true);
        manager.getVLCCoreMethod(getDisplayDate, "decoder_GetDisplayDate", true);
        manager.getVLCCoreMethod(getDisplayRate, "decoder_GetDisplayRate", true);
        manager.getVLCCoreMethod(newSubpicture, "decoder_NewSubpicture", true);

        // Only the address matters: it stands in for a bridge object and must come back unchanged
        // from the decoder.
        int bridge = 0;
        DecoderOwner<S> owner(&bridge);
        S::decoder_t* decoder = static_cast<S::decoder_t*>(
            methods.vlc_object_create(S::internalObject(instance->handle()), S::DECODER_SIZE));
        ASSERT_NE(decoder, nullptr);
        // The owner is attached before the module is loaded, so that it is in place for anything
        // the module asks while opening or flushing.
        owner.attach(decoder);
        EXPECT_EQ(DecoderOwner<S>::bridge(decoder), &bridge);
        methods.es_format_Init(&decoder->fmt_in, VIDEO_ES, VLC_FOURCC('W', 'M', 'V', '2'));
        decoder->fmt_in.video.i_width = 160;
        decoder->fmt_in.video.i_height = 120;
        methods.es_format_Init(&decoder->fmt_out, VIDEO_ES, 0);
        // Naming ffmpeg with strict set to true stops another video decoder from being picked, as
        // it is this module's flush that the test needs. The result is stored in the decoder, as
        // the unload below takes it from there.
        decoder->p_module = methods.module_need(VLC_OBJECT(decoder), S::VIDEO_DECODER, "ffmpeg", true);
        ASSERT_NE(decoder->p_module, nullptr) << "FFmpeg's module of vlc-plugin-base";
        ASSERT_NE(decoder->pf_flush, nullptr);

        // The flush goes through the module's own callback first; the direct calls after it then
        // cover both values of the abort flag.
        decoder->pf_flush(decoder);
        abortPictures(decoder, true);
        abortPictures(decoder, false);
        // Both outputs start with wrong values, a non-null pointer and -1, so the null and 0
        // expected below prove that the call wrote them.
        S::input_attachment_t** attachments = reinterpret_cast<S::input_attachment_t**>(&bridge);
        int count = -1;
        EXPECT_EQ(getAttachments(decoder, &attachments, &count), VLC_SUCCESS);
        EXPECT_EQ(attachments, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(getDisplayDate(decoder, 1000000), VLC_TS_INVALID) << "no clock: nothing is ever late";
        EXPECT_EQ(getDisplayRate(decoder), INPUT_RATE_DEFAULT);
        // The owner offers no subpictures, so a request for one has to come back as null.
        EXPECT_EQ(newSubpicture(decoder, nullptr), nullptr);

        methods.module_unneed(VLC_OBJECT(decoder), decoder->p_module);
        methods.es_format_Clean(&decoder->fmt_in);
        methods.es_format_Clean(&decoder->fmt_out);
        methods.vlc_object_release(VLC_OBJECT(decoder));
    }
    Instance::_release(nullptr);
}

TEST(VlcBinding, VersionTexts)
{
    PelloroTest::ensureGstInit();
    PelloroTest::GstLogCapture warnings("vlc", GST_LEVEL_WARNING);
    // The codes 1 to 4 stand for 2.0, 2.1, 2.2 and 3.0, and 0 for anything else. The minor number
    // is read whole, so 2.10.1 does not pass as 2.1. A missing patch number or a release name
    // after the version makes no difference.
    const std::pair<const char*, int> cases[] = {
        {"2.0.8", 1}, {"2.1.5", 2}, {"2.2.1 Terry Pratchett (Weatherwax)", 3}, {"3.0.24 Vetinari", 4},
        {"3.0", 4},   {"1.1.11", 0}, {"4.0.0", 0}, {"2.10.1", 0}, {"", 0},
    };
    for (const auto& c : cases)
    {
        // Cleared for each case, so that a warning from an earlier text is not counted again.
        warnings.clear();
        EXPECT_EQ(Instance::versionForText(c.first), c.second) << c.first;
        const std::vector<std::string> lines = warnings.lines();
        if (c.second == 0)
        {
            ASSERT_EQ(lines.size(), 1u) << c.first;
            EXPECT_EQ(lines[0], std::string("Unsupported VLC version ") + c.first);
        }
        else
        {
            EXPECT_TRUE(lines.empty()) << c.first;
        }
    }
}

TEST(VlcBinding, UnbalancedReleaseIsRefused)
{
    SharedLibraryManager& manager = SharedLibraryManager::instance();
    try
    {
        // This needs a count of zero, so it relies on earlier tests having returned their uses.
        // The refusal is an exception, raised in place of letting the count drop below zero.
        manager.release();
        FAIL() << "no use was held";
    }
    catch (const Poco::IllegalStateException& exception)
    {
        EXPECT_EQ(exception.message(), "Can't release SharedLibraryManager with usageCount == 0");
    }
    // Here the same refusal has to arrive as a return value: an exception escaping from _release
    // would fail the test.
    EXPECT_FALSE(Instance::_release(nullptr)) << "logged, and never run again";
    EXPECT_TRUE(librariesUnused());
}
