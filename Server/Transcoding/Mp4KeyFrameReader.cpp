/*
 * Finds the times, in nanoseconds, at which the key frames of an MP4 file's first video track are
 * presented, using the container's tables. The reader walks the top-level boxes, loads the movie
 * box whole and parses it into a Movie, then follows either its sample table or the run tables of
 * the fragments. Both paths step through the samples in decode order, keeping running sums of time
 * and file offset, and hand each sync sample to KeyFrames, which filters it and converts its time.
 * The parsed tables point into the loaded movie box, so that buffer must outlive them.
 */
#include "Server/Transcoding/Mp4KeyFrameReader.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

using Reader = KeyFrameReader;

// The time scale of the results: nanoseconds in a second.
const Poco::Int64 SECOND = 1000000000;
// The movie box is read whole; real ones hold a few megabytes of tables.
const std::size_t MAX_MOVIE_BOX = 256 << 20;
// A fragment's box (its run tables) is read whole too.
const std::size_t MAX_FRAGMENT_BOX = 16 << 20;
// More samples than any real track has: a table claiming more is broken.
const Poco::UInt64 MAX_SAMPLES = 200000000;
// A bit in a fragment sample's flags. When it is clear, the sample is a sync sample.
const Poco::UInt32 SAMPLE_IS_NON_SYNC = 0x10000;
// Bounds the loop over a run whose entries take no bytes, where the box size cannot limit the
// claimed count.
const Poco::UInt32 MAX_RUN_WITHOUT_FIELDS = 1 << 20;

bool isType(const unsigned char* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

// Calls visit(type, payload, size) for each box in p; stops at damage.
template <class Visit>
void forEachBox(const unsigned char* p, std::size_t size, Visit visit)
{
    std::size_t at = 0;
    // at never passes size, since each box is checked against the bytes left, so this unsigned
    // subtraction cannot wrap.
    while (size - at >= 8)
    {
        // The size counts the header too. A value of 1 means that a 64-bit size follows the type,
        // making the header 16 bytes; 0 means that the box reaches to the end of its parent.
        Poco::UInt64 boxSize = Reader::be32(p + at);
        std::size_t header = 8;
        if (boxSize == 1)
        {
            if (size - at < 16)
                return;
            boxSize = Reader::be64(p + at + 8);
            header = 16;
        }
        else if (boxSize == 0)
            boxSize = size - at;
        // A size below the header's would make the payload length wrap, and a size of 0 from the
        // 64-bit field would keep the loop in place. A size beyond the parent would let visit read
        // past the buffer.
        if (boxSize < header || boxSize > size - at)
            return;
        visit(p + at + 4, p + at + header, std::size_t(boxSize - header));
        at += std::size_t(boxSize);
    }
}

// A table of fixed-size entries behind a full-box header and a 32-bit count.
struct Table
{
    // Points into the caller's buffer; the table owns nothing.
    const unsigned char* entries = nullptr;
    Poco::UInt32 count = 0;
    int version = 0;

    // Expects four bytes of version and flags, then skip bytes, then the count, then the entries.
    // The count is cut to what the box holds: a payload of 28 bytes with 8-byte entries has room
    // for (28 - 8) / 8 = 2, so a claimed 5 becomes 2. An entrySize of 0 leaves the count as
    // claimed, and the caller must bound it. On false the table is unchanged.
    bool set(const unsigned char* p, std::size_t size, std::size_t entrySize, std::size_t skip = 0)
    {
        if (size < 8 + skip)
            return false;
        version = p[0];
        count = Reader::be32(p + 4 + skip);
        if (entrySize > 0 && count > (size - 8 - skip) / entrySize)
            count = Poco::UInt32((size - 8 - skip) / entrySize);
        entries = p + 8 + skip;
        return true;
    }
};

// What is kept of one track. Copies share the tables' pointers into the movie box, so a copy is
// valid only while that buffer lives.
struct Track
{
    bool video = false;
    Poco::UInt32 id = 0;
    Poco::UInt32 timescale = 0;
    KeyUnitCheck::Format format = KeyUnitCheck::UNCHECKED;
    int nalLengthSize = 0;
    // Edit list: what comes before the first media edit (movie time scale), where media starts
    // and how long it plays (media time scale; 0: to the end).
    bool editsUnderstood = true;
    Poco::Int64 emptyBefore = 0;
    Poco::Int64 mediaStart = 0;
    Poco::Int64 mediaLength = 0;
    Table stts, ctts, stss, stsc, stco, co64, stsz, stz2;
    // Separates a missing stss, where each sample is a sync sample, from one that is present but
    // empty, which fromSampleTable rejects.
    bool haveStss = false;
    Poco::UInt32 sampleSize = 0; // stsz's size for every sample, 0: the table
    Poco::UInt32 sampleCount = 0;
    int stz2FieldSize = 0;
};

struct Movie
{
    Poco::UInt32 timescale = 0;
    bool fragmented = false;
    // Defaults of the video track's fragments (trex).
    Poco::UInt32 defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
    Track video;
};

// The entries of stsd are boxes of varying length, hence the entry size of 0 and the walk over the
// whole payload after the 8-byte head. In a video entry 78 bytes of fixed fields precede the child
// boxes. A track without a usable avcC in an avc1 or avc3 entry stays UNCHECKED.
void readSampleEntry(Track& track, const unsigned char* p, std::size_t size)
{
    Table entries;
    if (!entries.set(p, size, 0))
        return;
    forEachBox(entries.entries, size - 8, [&](const unsigned char* type, const unsigned char* entry, std::size_t length) {
        if (!(isType(type, "avc1") || isType(type, "avc3")) || length < 78)
            return;
        forEachBox(entry + 78, length - 78, [&](const unsigned char* childType, const unsigned char* data, std::size_t bytes) {
            if (!isType(childType, "avcC"))
                return;
            track.nalLengthSize = KeyUnitCheck::nalLengthSizeOfAvcC(data, bytes);
            if (track.nalLengthSize > 0)
                track.format = KeyUnitCheck::LENGTH_PREFIXED;
        });
    });
}

void readEditList(Track& track, const unsigned char* p, std::size_t size, Poco::UInt32 movieTimescale)
{
    Table list;
    if (!list.set(p, size, p[0] == 1 ? 20 : 12))
        return;
    // Version 1 holds a 64-bit duration and media time plus a 32-bit rate, 20 bytes; version 0
    // holds three 32-bit fields, 12 bytes.
    const std::size_t entrySize = list.version == 1 ? 20 : 12;
    bool media = false, toTheEnd = false;
    Poco::Int64 nextMedia = 0;
    for (Poco::UInt32 i = 0; i < list.count; ++i)
    {
        const unsigned char* e = list.entries + i * entrySize;
        const Poco::Int64 duration = list.version == 1 ? Poco::Int64(Reader::be64(e)) : Poco::Int64(Reader::be32(e));
        // The 32-bit form must pass through a signed type, or the empty edit's marker 0xFFFFFFFF
        // would read as 4294967295 and not as -1.
        const Poco::Int64 time =
            list.version == 1 ? Poco::Int64(Reader::be64(e + 8)) : Poco::Int64(Poco::Int32(Reader::be32(e + 4)));
        // A fixed-point number with 16 fraction bits, so 0x10000 is normal speed.
        const Poco::Int32 rate = Poco::Int32(Reader::be32(e + (list.version == 1 ? 16 : 8)));
        if (time == -1)
        {
            // An empty edit after media would leave a hole in the middle.
            if (media)
                track.editsUnderstood = false;
            else
                track.emptyBefore += duration;
            continue;
        }
        // Only edits that play the media once, in order, at normal speed keep the key frames'
        // times what the sample table says.
        if (rate != 0x10000 || time < 0 || (media && time != nextMedia))
        {
            track.editsUnderstood = false;
            continue;
        }
        if (!media)
        {
            media = true;
            track.mediaStart = time;
        }
        // The duration is in the movie's time scale, the media time in the track's. With scales of
        // 1000 and 90000, a duration of 2000 becomes 180000; an edit starting at 3000 then
        // requires the next one to start at exactly 183000.
        const Poco::Int64 length = Reader::scale(duration, track.timescale, movieTimescale);
        // A media edit of zero duration plays to the end of the media, so the summed length is
        // dropped after the loop and no upper bound applies.
        if (duration == 0)
            toTheEnd = true;
        track.mediaLength += length;
        nextMedia = time + length;
    }
    if (toTheEnd)
        track.mediaLength = 0;
}

void readSampleTable(Track& track, const unsigned char* p, std::size_t size)
{
    forEachBox(p, size, [&](const unsigned char* type, const unsigned char* data, std::size_t length) {
        if (isType(type, "stsd"))
            readSampleEntry(track, data, length);
        else if (isType(type, "stts"))
            track.stts.set(data, length, 8);
        else if (isType(type, "ctts"))
            track.ctts.set(data, length, 8);
        else if (isType(type, "stss"))
            track.haveStss = track.stss.set(data, length, 4);
        else if (isType(type, "stsc"))
            track.stsc.set(data, length, 12);
        else if (isType(type, "stco"))
            track.stco.set(data, length, 4);
        else if (isType(type, "co64"))
            track.co64.set(data, length, 8);
        else if (isType(type, "stsz") && length >= 12)
        {
            // A size other than 0 holds for every sample and no table follows, so the count is
            // taken as claimed; fromSampleTable holds it against MAX_SAMPLES. With size 0 the
            // count is cut to the entries present. The 4 skipped bytes are this size field, which
            // precedes the count.
            track.sampleSize = Reader::be32(data + 4);
            track.sampleCount = Reader::be32(data + 8);
            if (track.sampleSize == 0)
            {
                track.stsz.set(data, length, 4, 4);
                track.sampleCount = track.stsz.count;
            }
        }
        else if (isType(type, "stz2") && length >= 12)
        {
            track.stz2FieldSize = data[7];
            if (track.stz2FieldSize == 4 || track.stz2FieldSize == 8 || track.stz2FieldSize == 16)
            {
                // Entries can be half a byte, which Table cannot express, so the count is bounded
                // here in bits: 10 bytes of 4-bit entries hold 10 * 8 / 4 = 20 samples.
                track.stz2.set(data, length, 0, 4);
                const Poco::UInt64 fit = Poco::UInt64(length - 12) * 8 / Poco::UInt64(track.stz2FieldSize);
                track.sampleCount = Poco::UInt32(std::min<Poco::UInt64>(track.stz2.count, fit));
            }
        }
    });
}

Track readTrack(const unsigned char* p, std::size_t size, Poco::UInt32 movieTimescale)
{
    Track track;
    // Only remembered during the walk: the edit list may come before mdia, and reading it needs
    // the time scale from mdhd.
    const unsigned char* edits = nullptr;
    std::size_t editsSize = 0;
    forEachBox(p, size, [&](const unsigned char* type, const unsigned char* data, std::size_t length) {
        // Version 1 stores two times ahead of this field in 64 bits each, version 0 in 32: 4 + 8 +
        // 8 = 20 against 4 + 4 + 4 = 12. The time scales in mdhd and mvhd lie at the same offsets.
        if (isType(type, "tkhd") && length >= 24)
            track.id = Reader::be32(data + (data[0] == 1 ? 20 : 12));
        else if (isType(type, "edts"))
            forEachBox(data, length, [&](const unsigned char* child, const unsigned char* list, std::size_t bytes) {
                if (isType(child, "elst"))
                {
                    edits = list;
                    editsSize = bytes;
                }
            });
        else if (isType(type, "mdia"))
            forEachBox(data, length, [&](const unsigned char* child, const unsigned char* box, std::size_t bytes) {
                if (isType(child, "mdhd") && bytes >= 24)
                    track.timescale = Reader::be32(box + (box[0] == 1 ? 20 : 12));
                else if (isType(child, "hdlr") && bytes >= 12)
                    track.video = isType(box + 8, "vide");
                else if (isType(child, "minf"))
                    forEachBox(box, bytes, [&](const unsigned char* grandChild, const unsigned char* table, std::size_t n) {
                        if (isType(grandChild, "stbl"))
                            readSampleTable(track, table, n);
                    });
            });
    });
    // A zero scale would make the conversion divide by zero. Leaving the list unread loses
    // nothing, as read() rejects a file lacking either scale.
    if (edits && track.timescale > 0 && movieTimescale > 0)
        readEditList(track, edits, editsSize, movieTimescale);
    return track;
}

// Takes three passes so that the order of the boxes does not matter: the movie's time scale is
// needed to read a track's edit list, and the video track's id is needed to pick its trex. Returns
// false when no track has a video handler.
bool readMovie(const unsigned char* p, std::size_t size, Movie& movie)
{
    forEachBox(p, size, [&](const unsigned char* type, const unsigned char* data, std::size_t length) {
        if (isType(type, "mvhd") && length >= 24)
            movie.timescale = Reader::be32(data + (data[0] == 1 ? 20 : 12));
    });
    forEachBox(p, size, [&](const unsigned char* type, const unsigned char* data, std::size_t length) {
        // The first video track wins; later ones are not even parsed.
        if (isType(type, "trak") && !movie.video.video)
        {
            Track track = readTrack(data, length, movie.timescale);
            if (track.video)
                movie.video = track;
        }
        else if (isType(type, "mvex"))
            movie.fragmented = true;
    });
    if (!movie.video.video)
        return false;
    forEachBox(p, size, [&](const unsigned char* type, const unsigned char* data, std::size_t length) {
        if (!isType(type, "mvex"))
            return;
        forEachBox(data, length, [&](const unsigned char* child, const unsigned char* trex, std::size_t bytes) {
            if (isType(child, "trex") && bytes >= 24 && Reader::be32(trex + 4) == movie.video.id)
            {
                movie.defaultDuration = Reader::be32(trex + 12);
                movie.defaultSize = Reader::be32(trex + 16);
                movie.defaultFlags = Reader::be32(trex + 20);
            }
        });
    });
    return true;
}

// Filters the sync samples it is given and collects their times. It keeps references to the input
// and to the movie's track, so both must outlive it. _check is initialised from _track, which
// therefore has to be declared before it.
class KeyFrames
{
public:
    KeyFrames(KeyFrameInput& input, const Movie& movie)
        : _input(input), _track(movie.video), _movieTimescale(movie.timescale),
          _check(_track.format, _track.nalLengthSize)
    {
    }

    // A sample that the table calls a sync sample: its presentation time (media time scale)
    // and where its bytes lie.
    void add(Poco::Int64 presentation, Poco::UInt64 offset, Poco::UInt64 size)
    {
        // A cut-off file ends before the sample; the demuxer stops there too.
        if (offset > _input.size() || size > _input.size() - offset)
            return;
        // Samples outside the media that the edit list plays are dropped. With mediaStart 3000 and
        // mediaLength 180000, presentation times from 3000 to 182999 stay. A length of 0 sets no
        // upper limit.
        const Poco::Int64 played = presentation - _track.mediaStart;
        if (played < 0 || (_track.mediaLength > 0 && played >= _track.mediaLength))
            return;
        // Looks at the sample's first bytes, at most PROBE_BYTES of them, and drops the sample if
        // they are not accepted, even though the table calls it a sync sample.
        if (_check.wanted())
        {
            const std::size_t length = std::size_t(std::min<Poco::UInt64>(size, KeyUnitCheck::PROBE_BYTES));
            if (!_check.accept(_input.bytes(offset, length), length))
                return;
        }
        // As the demuxer computes running time: its times in nanoseconds, rounded down each.
        _times.push_back(Reader::scale(presentation, SECOND, _track.timescale) -
                         Reader::scale(_track.mediaStart, SECOND, _track.timescale) +
                         Reader::scale(_track.emptyBefore, SECOND, _movieTimescale));
    }

    // Not const, so that the caller can move the list out when the walk is done.
    std::vector<Poco::Int64>& times() { return _times; }

private:
    KeyFrameInput& _input;
    const Track& _track;
    Poco::UInt32 _movieTimescale;
    KeyUnitCheck _check;
    // Nanoseconds of running time. For presentation 93000 and mediaStart 3000 at scale 90000,
    // after an empty edit of 500 at movie scale 1000: 1033333333 - 33333333 + 500000000 =
    // 1500000000.
    std::vector<Poco::Int64> _times;
};

// Walks every sample, not just the sync ones, because times and offsets exist only as sums over
// the samples before. Each run-length table has a cursor, its current entry and the samples left
// in it, that only moves forward.
KeyFrameIndex fromSampleTable(KeyFrameInput& input, const Movie& movie)
{
    const Track& track = movie.video;
    const Poco::UInt32 samples = track.sampleCount;
    // 64-bit chunk offsets are used when the track has them, the 32-bit table otherwise.
    const bool wide = track.co64.count > 0;
    const Table& chunks = wide ? track.co64 : track.stco;
    if (samples > MAX_SAMPLES || track.stts.count == 0 || chunks.count == 0 || track.stsc.count == 0)
        return KeyFrameIndex::failed("broken sample table");
    if (track.haveStss && track.stss.count == 0)
        return KeyFrameIndex::failed("no sync samples");

    KeyFrames keys(input, movie);
    Poco::Int64 decode = 0;
    // The first entry can be read because an empty stts was rejected above; ctts is optional and
    // needs its own test.
    Poco::UInt32 sttsEntry = 0, sttsLeft = Reader::be32(track.stts.entries);
    Poco::UInt32 cttsEntry = 0, cttsLeft = track.ctts.count ? Reader::be32(track.ctts.entries) : 0;
    Poco::UInt32 stssEntry = 0;
    // Chunks: the run of stsc in force, the chunk, the samples left in it, the offset within it.
    Poco::UInt32 stscEntry = 0, chunk = 0, chunkLeft = 0;
    Poco::UInt64 offset = 0;
    for (Poco::UInt32 sample = 0; sample < samples; ++sample)
    {
        // A loop and not a single step, so that runs of zero samples are skipped.
        while (sttsLeft == 0 && ++sttsEntry < track.stts.count)
            sttsLeft = Reader::be32(track.stts.entries + 8 * sttsEntry);
        // Durations ran out before the samples did. The walk ends and the key frames found so far
        // are kept.
        if (sttsEntry >= track.stts.count)
            break;
        Poco::Int64 composition = 0;
        // Once ctts is used up, or when there is none, the remaining samples have a composition
        // offset of 0.
        while (cttsLeft == 0 && track.ctts.count && ++cttsEntry < track.ctts.count)
            cttsLeft = Reader::be32(track.ctts.entries + 8 * cttsEntry);
        if (cttsEntry < track.ctts.count && cttsLeft > 0)
        {
            // Read as signed, since an offset may move a sample to before its decode time.
            composition = Poco::Int32(Reader::be32(track.ctts.entries + 8 * cttsEntry + 4));
            --cttsLeft;
        }
        // Find the sample's chunk.
        if (chunkLeft == 0)
        {
            // The first sample is in chunk 0, where the cursor already stands.
            if (sample > 0)
                ++chunk;
            // Entries of stsc name the first chunk they apply to, counted from 1, while chunk
            // counts from 0. With entries (first 1, 3 samples) and (first 5, 2 samples), chunks 0
            // to 3 hold three samples each; sample 12 opens chunk 4, where 4 + 1 >= 5 moves to the
            // second entry.
            while (stscEntry + 1 < track.stsc.count && chunk + 1 >= Reader::be32(track.stsc.entries + 12 * (stscEntry + 1)))
                ++stscEntry;
            chunkLeft = Reader::be32(track.stsc.entries + 12 * stscEntry + 4);
            // Without a further chunk, or with one said to hold no samples, the position of this
            // sample is unknown and the walk stops.
            if (chunk >= chunks.count || chunkLeft == 0)
                break;
            offset = wide ? Reader::be64(chunks.entries + 8 * chunk) : Reader::be32(chunks.entries + 4 * chunk);
        }
        Poco::UInt64 size = track.sampleSize;
        if (size == 0 && track.stz2FieldSize == 0)
            size = sample < track.stsz.count ? Reader::be32(track.stsz.entries + 4 * sample) : 0;
        else if (size == 0)
        {
            // Two 4-bit sizes share a byte, the even sample in the high half: 0xA3 gives sample 0
            // a size of 10 and sample 1 a size of 3.
            const unsigned char* e = track.stz2.entries;
            if (track.stz2FieldSize == 16)
                size = Reader::be16(e + 2 * sample);
            else if (track.stz2FieldSize == 8)
                size = e[sample];
            else
                size = (sample & 1) ? (e[sample / 2] & 0x0F) : (e[sample / 2] >> 4);
        }

        bool sync = !track.haveStss;
        if (track.haveStss)
        {
            // stss lists sample numbers in rising order, counted from 1, so the cursor never has
            // to go back. Entries 1 and 31 mark samples 0 and 30 of this loop.
            while (stssEntry < track.stss.count && Reader::be32(track.stss.entries + 4 * stssEntry) < sample + 1)
                ++stssEntry;
            sync = stssEntry < track.stss.count && Reader::be32(track.stss.entries + 4 * stssEntry) == sample + 1;
        }
        if (sync)
            keys.add(decode + composition, offset, size);

        // Advanced only after the sample was added, as its decode time is the sum of the durations
        // before it. Runs of 3 samples at 3000 and 2 at 1500 give decode times 0, 3000, 6000, 9000
        // and 10500.
        decode += Reader::be32(track.stts.entries + 8 * sttsEntry + 4);
        --sttsLeft;
        offset += size;
        --chunkLeft;
    }
    return KeyFrameIndex::found(KeyFrameIndex::CONTAINER_INDEX, std::move(keys.times()), "no sync samples in the file");
}

// The run tables of each fragment of the video track.
KeyFrameIndex fromFragments(KeyFrameInput& input, const Movie& movie, Poco::UInt64 firstFragment)
{
    KeyFrames keys(input, movie);
    // Carries over from one fragment to the next; a tfdt box of the video track replaces it with
    // the fragment's stated start.
    Poco::Int64 decode = 0;
    Poco::UInt64 offset = firstFragment;
    std::vector<unsigned char> box;
    while (offset + 8 <= input.size())
    {
        // Sixteen bytes cover the header with a 64-bit size; near the end of the file only the
        // basic eight may be left.
        const unsigned char* h = input.bytes(offset, 16 <= input.size() - offset ? 16 : 8);
        if (!h)
            break;
        Poco::UInt64 size = Reader::be32(h);
        if (size == 1 && input.size() - offset >= 16)
            size = Reader::be64(h + 8);
        else if (size == 0)
            size = input.size() - offset;
        // A box smaller than its own header would be damage, and a size of 0 from the 64-bit field
        // would never move the walk on.
        if (size < 8)
            break;
        if (!isType(h + 4, "moof"))
        {
            offset += size;
            continue;
        }
        // A fragment that is cut off or above the limit ends the walk, keeping the key frames
        // found before it. The minimum is taken before narrowing to size_t, so a huge 64-bit size
        // cannot shrink to a small request.
        if (!input.read(offset, std::size_t(std::min<Poco::UInt64>(size, MAX_FRAGMENT_BOX + 1)), MAX_FRAGMENT_BOX, box) ||
            box.size() < size)
            break;
        const Poco::UInt64 moof = offset;
        forEachBox(box.data() + 8, box.size() - 8, [&](const unsigned char* type, const unsigned char* traf, std::size_t length) {
            if (!isType(type, "traf"))
                return;
            // Set by tfhd, which has to precede the boxes that depend on it. tfdt and trun are
            // ignored while it is false, and so are the runs of other tracks.
            bool ours = false;
            Poco::UInt64 base = moof;
            // Values for samples whose run does not give its own: first from trex, then overridden
            // by this fragment's tfhd.
            Poco::UInt32 duration = movie.defaultDuration, sampleSize = movie.defaultSize, flags = movie.defaultFlags;
            forEachBox(traf, length, [&](const unsigned char* child, const unsigned char* data, std::size_t bytes) {
                if (isType(child, "tfhd") && bytes >= 8)
                {
                    // The flags say which optional fields are present, in fixed order, so the
                    // position must also advance over those not used here, such as the one for
                    // 0x02. With flags 0x0A, that field lies at 8 and the duration is read at 12.
                    const Poco::UInt32 tf = Reader::be24(data + 1);
                    ours = Reader::be32(data + 4) == movie.video.id;
                    std::size_t at = 8;
                    if ((tf & 0x01) && bytes >= at + 8)
                    {
                        base = Reader::be64(data + at);
                        at += 8;
                    }
                    if (tf & 0x02)
                        at += 4;
                    // This form steps at past the field and reads from where it stood before.
                    if ((tf & 0x08) && bytes >= at + 4)
                        duration = Reader::be32(data + (at += 4) - 4);
                    if ((tf & 0x10) && bytes >= at + 4)
                        sampleSize = Reader::be32(data + (at += 4) - 4);
                    if ((tf & 0x20) && bytes >= at + 4)
                        flags = Reader::be32(data + (at += 4) - 4);
                }
                else if (ours && isType(child, "tfdt") && bytes >= 8)
                    decode = data[0] == 1 && bytes >= 12 ? Poco::Int64(Reader::be64(data + 4)) : Poco::Int64(Reader::be32(data + 4));
                else if (ours && isType(child, "trun") && bytes >= 8)
                {
                    const Poco::UInt32 tr = Reader::be24(data + 1);
                    const Poco::UInt32 count = Reader::be32(data + 4);
                    std::size_t at = 8;
                    Poco::UInt64 sampleOffset = base;
                    if ((tr & 0x01) && bytes >= at + 4)
                        sampleOffset = base + Poco::Int64(Poco::Int32(Reader::be32(data + (at += 4) - 4)));
                    // Replaces the flags of the run's first sample only, so that a run can open
                    // with a key frame while the defaults describe the other samples.
                    bool haveFirstFlags = false;
                    Poco::UInt32 firstFlags = 0;
                    if ((tr & 0x04) && bytes >= at + 4)
                    {
                        haveFirstFlags = true;
                        firstFlags = Reader::be32(data + (at += 4) - 4);
                    }
                    // Each of the flags 0x100, 0x200, 0x400 and 0x800 adds one 32-bit field per
                    // sample: 0x301 gives duration and size, 8 bytes an entry.
                    const std::size_t entry = 4 * (((tr >> 8) & 1) + ((tr >> 9) & 1) + ((tr >> 10) & 1) + ((tr >> 11) & 1));
                    // Without per-sample fields the count alone says how many: bounded.
                    const Poco::UInt32 fit = entry ? Poco::UInt32((bytes - at) / entry) : MAX_RUN_WITHOUT_FIELDS;
                    // Stops at the claimed count or at what the box has room for, whichever is
                    // smaller, so a broken count cannot read past the box.
                    for (Poco::UInt32 i = 0; i < count && i < fit; ++i, at += entry)
                    {
                        std::size_t field = at;
                        Poco::UInt32 d = duration, s = sampleSize, f = (i == 0 && haveFirstFlags) ? firstFlags : flags;
                        Poco::Int64 composition = 0;
                        if (tr & 0x100)
                            d = Reader::be32(data + (field += 4) - 4);
                        if (tr & 0x200)
                            s = Reader::be32(data + (field += 4) - 4);
                        if (tr & 0x400)
                            f = Reader::be32(data + (field += 4) - 4);
                        // The last field of an entry, so field need not advance; at moves on by
                        // the whole entry.
                        if (tr & 0x800)
                            composition = Poco::Int32(Reader::be32(data + field));
                        if (!(f & SAMPLE_IS_NON_SYNC))
                            keys.add(decode + composition, sampleOffset, s);
                        decode += d;
                        sampleOffset += s;
                    }
                    base = sampleOffset;
                }
            });
        });
        offset += size;
    }
    return KeyFrameIndex::found(KeyFrameIndex::CONTAINER_INDEX, std::move(keys.times()), "no sync samples in the fragments");
}

} // namespace

// Gives a failed index with a reason when the tables cannot be followed, rather than guessing
// times.
KeyFrameIndex Mp4KeyFrameReader::read(KeyFrameInput& input)
{
    // The top-level boxes: the movie box, wherever it is, and the first fragment.
    Poco::UInt64 offset = 0, movieOffset = 0, movieSize = 0, firstFragment = 0;
    while (offset + 8 <= input.size())
    {
        const unsigned char* h = input.bytes(offset, 16 <= input.size() - offset ? 16 : 8);
        if (!h)
            break;
        Poco::UInt64 size = Reader::be32(h);
        std::size_t header = 8;
        if (size == 1 && input.size() - offset >= 16)
        {
            size = Reader::be64(h + 8);
            header = 16;
        }
        else if (size == 0)
            size = input.size() - offset;
        if (size < header)
            break;
        // The first movie box with a payload counts. movieSize and firstFragment use 0 for "not
        // found yet".
        if (isType(h + 4, "moov") && movieSize == 0)
        {
            movieOffset = offset + header;
            movieSize = size - header;
        }
        else if (isType(h + 4, "moof") && firstFragment == 0)
            firstFragment = offset;
        // Tested only after the box was recorded, so a movie box running past the end of the file
        // is reported as cut off and not as missing. It also keeps offset from overflowing on a
        // huge size.
        if (size > input.size() - offset)
            break;
        offset += size;
    }
    if (movieSize == 0)
        return KeyFrameIndex::failed("no movie box");
    std::vector<unsigned char> moov;
    // The limit is applied before narrowing to size_t, and a buffer shorter than the box is
    // refused, because tables cut in the middle would give an incomplete index.
    if (!input.read(movieOffset, std::size_t(std::min<Poco::UInt64>(movieSize, MAX_MOVIE_BOX + 1)), MAX_MOVIE_BOX, moov) ||
        moov.size() < movieSize)
        return KeyFrameIndex::failed("movie box cut off or too large");
    // Declared after moov, into which its tables point, and used only while that buffer exists.
    Movie movie;
    if (!readMovie(moov.data(), moov.size(), movie))
        return KeyFrameIndex::failed("no video track");
    const Track& track = movie.video;
    // Both scales are divisors in the time conversions that follow.
    if (track.timescale == 0 || movie.timescale == 0)
        return KeyFrameIndex::failed("no time scale");
    if (!track.editsUnderstood)
        return KeyFrameIndex::failed("edit list that reorders or repeats the media");
    // A fragmented file usually leaves the movie box's sample table empty and describes its
    // samples in the moof boxes. When the movie box announces fragments but none was found, there
    // is nothing to index.
    if (track.sampleCount == 0 && (movie.fragmented || firstFragment))
        return firstFragment ? fromFragments(input, movie, firstFragment) : KeyFrameIndex::failed("no fragments");
    return fromSampleTable(input, movie);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
