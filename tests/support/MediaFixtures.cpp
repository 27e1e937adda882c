#include "support/MediaFixtures.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace PelloroTest {

namespace {

std::mutex fixtureMutex; // guards the folder and the map of made fixtures
std::unique_ptr<TempDir> fixtureDir;
std::map<std::string, std::string> madeFixtures;

} // namespace

std::string mediaFixture(const std::string& name, const std::string& ffmpegArgs)
{
    std::lock_guard<std::mutex> lock(fixtureMutex);
    auto it = madeFixtures.find(name);
    if (it != madeFixtures.end())
        return it->second;
    if (!fixtureDir)
        fixtureDir = std::make_unique<TempDir>();
    std::string path = fixtureDir->file(name);
    CommandResult r = runCommand("ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " " +
                                 shellQuote(path));
    if (r.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make fixture " + name);
    madeFixtures[name] = path;
    return path;
}

std::string h264AacMp4()
{
    return mediaFixture("h264-aac.mp4",
                        "-f lavfi -i testsrc2=size=640x360:rate=30:duration=10 "
                        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 "
                        "-ac 2 -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k");
}

std::string bluRayStyleM2ts()
{
    return mediaFixture("blu-ray-style.m2ts",
                        "-f lavfi -i testsrc2=size=320x180:rate=24000/1001 -f lavfi -i sine=sample_rate=48000 -t 40 "
                        "-c:v libx264 -bf 3 -g 48 -sc_threshold 0 -pix_fmt yuv420p -c:a ac3 -b:a 128k "
                        "-mpegts_m2ts_mode 1");
}

std::string bluRayStyleTs()
{
    return mediaFixture("blu-ray-style.ts",
                        "-i " + shellQuote(bluRayStyleM2ts()) + " -map 0 -c copy -mpegts_m2ts_mode 0");
}

std::string interlacedH264Ts()
{
    return mediaFixture("interlaced-h264.ts",
                        "-f lavfi -i testsrc2=size=320x288:rate=50 -f lavfi -i sine=sample_rate=48000 -t 40 "
                        "-vf tinterlace=mode=merge,setfield=tff -c:v libx264 -bf 3 -g 50 -sc_threshold 0 "
                        "-flags +ilme+ildct -x264-params tff=1 -field_order tt -pix_fmt yuv420p -c:a aac -b:a 64k");
}

void PrintTo(const NamedFixture& fixture, std::ostream* out)
{
    *out << fixture.name;
}

const std::vector<NamedFixture>& transportStreamsToSeek()
{
    static const std::vector<NamedFixture> fixtures = {
        {"BluRayM2ts", bluRayStyleM2ts}, {"BluRayTs", bluRayStyleTs}, {"InterlacedTs", interlacedH264Ts}};
    return fixtures;
}

std::string aacMka()
{
    return mediaFixture("aac.mka", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 "
                                   "-ac 2 -c:a aac -b:a 128k");
}

std::string mpeg4Mp4Twin()
{
    return mediaFixture("mpeg4-twin.mp4", "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12");
}

std::string divx5Avi()
{
    return mediaFixture("mpeg4-dx50.avi", "-i " + shellQuote(mpeg4Mp4Twin()) + " -c copy -bsf:v dump_extra -vtag DX50");
}

std::string divx3Avi()
{
    return mediaFixture("msmpeg4-div3.avi", "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v msmpeg4 -vtag DIV3");
}

} // namespace PelloroTest
