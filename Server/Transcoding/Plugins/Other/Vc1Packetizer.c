/* VC-1 packetizer (SMPTE 421M, Annex E byte stream). The splitter keeps the pending bytes in one
 * array with a mark where each fed block began, so a unit takes the times of the block it starts
 * in; the parser joins units into frames. Messages go to GStreamer's default category. */
#include "Vc1Packetizer.h"

#include <gst/base/gstbitreader.h>
#include <gst/gst.h>
#include <string.h>

/* Fed bytes are collected, cut into units at start codes, and joined into frames.
   packetizer_Packetize drives this: next_unit copies out a unit, PacketizeParse takes it over, and
   consume then moves past its bytes, so the read position must not change in between. A frame is
   finished by the first unit that does not belong to it, so packetizer_Drain must fetch the last
   one. A call returns at most one frame; calls with NULL fetch more. Units are dropped until a
   sequence header and an entry point have come, and frames until one has brought a decode time. */
#define VC1_MIN_UNIT_SIZE 4
#define VC1_SEQUENCE_WORK_SIZE 32
#define VC1_FRAME_WORK_SIZE 8

enum
{
    IDU_END_OF_SEQUENCE = 0x0A,
    IDU_SLICE = 0x0B,
    IDU_FIELD = 0x0C,
    IDU_FRAME = 0x0D,
    IDU_ENTRY_POINT = 0x0E,
    IDU_SEQUENCE_HEADER = 0x0F,
    IDU_SLICE_USER_DATA = 0x1B,
    IDU_FIELD_USER_DATA = 0x1C,
    IDU_FRAME_USER_DATA = 0x1D,
    IDU_ENTRY_POINT_USER_DATA = 0x1E,
    IDU_SEQUENCE_USER_DATA = 0x1F
};

typedef enum
{
    STATE_NOSYNC,
    STATE_NEXT_SYNC
} SplitterState;

static const guint8 p_vc1_startcode[3] = {0x00, 0x00, 0x01};

/* Offsets count from the start of the stream, so a mark stays right when read bytes are removed
   from the front of the array. */
typedef struct
{
    guint64 offset; /* where the block began, counted from the stream's first byte */
    gint64 pts;
    gint64 dts;
} BlockMark;

struct _Vc1Packetizer
{
    Vc1OutputFormat fmt_out;

    /* unit splitter */
    GByteArray* bytes;  /* pending bytes, from bytes_base on */
    guint64 bytes_base; /* stream offset of bytes->data[0] */
    GArray* marks;      /* BlockMark, oldest first */
    gsize read;         /* read position inside bytes */
    gsize search_offset;
    gboolean flushing;
    SplitterState state;

    /* sequence header */
    gboolean sh_seen;
    Vc1Block* sh;
    gboolean advanced_profile;
    gboolean interlaced;
    gboolean frame_interpolation;
    gboolean range_reduction;
    gboolean has_bframes;
    gboolean sh_logged;

    /* entry point */
    gboolean ep_seen;
    Vc1Block* ep;

    /* frame being assembled */
    gboolean frame;
    gint64 frame_dts;
    gint64 frame_pts;
    Vc1Block* frame_chain;
    /* Link that the next unit goes into. With an empty chain it points at frame_chain in this same
       struct, so the struct must not be copied or moved. */
    Vc1Block** frame_last;
    /* Decode time for a next frame without one; VC1_TICK_INVALID until a finished frame had its
       own. */
    gint64 interpolated_dts;
};

static const struct
{
    unsigned num;
    unsigned den;
} p_ar[16] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},   {24, 11}, {20, 11},
              {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {0, 0},   {0, 0}};

static const unsigned frame_rate_nr[8] = {0, 24000, 25000, 30000, 50000, 60000, 48000, 72000};

/* ---- blocks ---------------------------------------------------------------------------------- */

Vc1Block* vc1_block_new(gsize size)
{
    /* Zero-filled apart from the payload, whose bytes are undefined until the caller writes them.
       A size of 0 leaves buffer NULL, which is why copies are guarded by a size test. */
    Vc1Block* block = g_new0(Vc1Block, 1);
    block->buffer = size ? g_malloc(size) : NULL;
    block->size = size;
    return block;
}

void vc1_block_release(Vc1Block* block)
{
    if (!block)
        return;
    g_free(block->buffer);
    g_free(block);
}

void vc1_block_chain_release(Vc1Block* chain)
{
    while (chain) {
        Vc1Block* next = chain->next;
        vc1_block_release(chain);
        chain = next;
    }
}

static Vc1Block* block_copy(const Vc1Block* block)
{
    Vc1Block* copy = vc1_block_new(block->size);
    if (block->size)
        memcpy(copy->buffer, block->buffer, block->size);
    copy->flags = block->flags;
    copy->pts = block->pts;
    copy->dts = block->dts;
    copy->duration = block->duration;
    return copy;
}

/* One block with the bytes of the whole chain, the flags and times of its first block and the
 * durations summed. The chain is released. */
static Vc1Block* chain_gather(Vc1Block* chain)
{
    gsize size = 0;
    gint64 duration = 0;
    for (Vc1Block* b = chain; b; b = b->next) {
        size += b->size;
        duration += b->duration;
    }
    Vc1Block* out = vc1_block_new(size);
    gsize at = 0;
    for (Vc1Block* b = chain; b; b = b->next) {
        if (b->size)
            memcpy(out->buffer + at, b->buffer, b->size);
        at += b->size;
    }
    out->flags = chain->flags;
    out->pts = chain->pts;
    out->dts = chain->dts;
    out->duration = duration;
    vc1_block_chain_release(chain);
    return out;
}

/* ---- small helpers --------------------------------------------------------------------------- */

/* Bits past the end read as 0, as a header cut short by its work area must. */
static guint32 bits_read(GstBitReader* reader, guint count)
{
    const guint left = gst_bit_reader_get_remaining(reader);
    /* The unchecked getter does no bounds test, so this comparison keeps the read inside the data.
       If 3 bits are left as 101 and 5 are wanted, the result is 10100. */
    if (left >= count)
        return gst_bit_reader_get_bits_uint32_unchecked(reader, count);
    const guint32 value = left ? gst_bit_reader_get_bits_uint32_unchecked(reader, left) : 0;
    return value << (count - left);
}

static void bits_skip(GstBitReader* reader, guint count)
{
    gst_bit_reader_skip_unchecked(reader, MIN(count, gst_bit_reader_get_remaining(reader)));
}

static void reduce_fraction(unsigned* num, unsigned* den)
{
    if (*den == 0) {
        *num = 0;
        *den = 1;
        return;
    }
    unsigned a = *num, b = *den;
    while (b) {
        unsigned t = a % b;
        a = b;
        b = t;
    }
    if (a > 1) {
        *num /= a;
        *den /= a;
    }
}

/* Copies payload into dst (of dst_size bytes) without emulation-prevention bytes: 00 00 03 is
 * read as 00 00 when a byte follows it and two bytes still fit. Returns the length written. */
static gsize DecodeRIDU(guint8* dst, gsize dst_size, const guint8* src, gsize src_size)
{
    gsize written = 0;
    const guint8* end = src + src_size;
    while (src < end && written < dst_size) {
        /* After a match the scan starts afresh, so 00 00 03 00 00 03 05 becomes 00 00 00 00 05. A
           00 00 03 at the very end is copied as it is. */
        if (src + 3 < end && src[0] == 0x00 && src[1] == 0x00 && src[2] == 0x03 && written + 2 <= dst_size) {
            dst[written++] = 0x00;
            dst[written++] = 0x00;
            src += 3;
            continue;
        }
        dst[written++] = *src++;
    }
    return written;
}

static void BuildExtraData(Vc1Packetizer* p)
{
    if (!p->sh_seen || !p->ep_seen)
        return;
    const int size = (int)(p->sh->size + p->ep->size);
    /* The bytes are copied even when the size is the same, as the headers may differ. Reallocation
       can move extra, so a reader must not hold on to the pointer across calls. */
    if (p->fmt_out.extra_size != size) {
        p->fmt_out.extra = g_realloc(p->fmt_out.extra, size);
        p->fmt_out.extra_size = size;
    }
    memcpy(p->fmt_out.extra, p->sh->buffer, p->sh->size);
    memcpy(p->fmt_out.extra + p->sh->size, p->ep->buffer, p->ep->size);
}

/* ---- sequence header and picture type ---------------------------------------------------------- */

static void parse_advanced_sequence(Vc1Packetizer* p, GstBitReader* bits)
{
    const unsigned level = bits_read(bits, 3);
    p->advanced_profile = TRUE;
    p->range_reduction = FALSE;
    /* Taken for granted in this profile, so frame_finish does not invent a presentation time for
       frames other than B. */
    p->has_bframes = TRUE;
    bits_skip(bits, 2 + 3 + 5 + 1); /* COLORDIFF_FORMAT, FRMRTQ/BITRTQ_POSTPROC, POSTPROCFLAG */

    /* Coded in units of two, less one: 719 gives 1440 and 539 gives 1080. */
    const unsigned width = 2 * bits_read(bits, 12) + 2;
    const unsigned height = 2 * bits_read(bits, 12) + 2;
    p->fmt_out.width = width;
    p->fmt_out.height = height;
    if (!p->sh_logged)
        GST_DEBUG("ParseIDU: found sequence header for advanced profile level L%u resolution %ux%u", level, width,
                  height);

    bits_skip(bits, 1); /* PULLDOWN */
    p->interlaced = bits_read(bits, 1);
    bits_skip(bits, 1); /* TFCNTRFLAG */
    p->frame_interpolation = bits_read(bits, 1);
    bits_skip(bits, 2); /* RESERVED, PSF */

    if (!bits_read(bits, 1)) /* DISPLAY_EXT */
        return;
    const unsigned display_width = bits_read(bits, 14) + 1;
    const unsigned display_height = bits_read(bits, 14) + 1;
    /* Pixel shape is display ratio divided by coded ratio, not reduced: 1920x1080 shown from
       1440x1080 gives 2073600:1555200, which is 4:3. */
    p->fmt_out.sar_num = display_width * height;
    p->fmt_out.sar_den = display_height * width;
    if (!p->sh_logged)
        GST_DEBUG("ParseIDU: display size %ux%u", display_width, display_height);

    /* These bits have to be read even though sar comes from the display size, because the
       frame-rate fields follow them. */
    if (bits_read(bits, 1)) { /* ASPECT_RATIO_FLAG */
        const unsigned code = bits_read(bits, 4);
        unsigned num, den;
        if (code == 15) {
            num = bits_read(bits, 8);
            den = bits_read(bits, 8);
        } else {
            num = p_ar[code].num;
            den = p_ar[code].den;
        }
        reduce_fraction(&num, &den);
        if (!p->sh_logged)
            GST_DEBUG("ParseIDU: aspect ratio %u:%u", num, den);
    }

    if (bits_read(bits, 1)) { /* FRAMERATE_FLAG */
        unsigned num = 0, den = 0;
        /* The explicit form counts in 1/32 frames a second: 799 gives 800/32, or 25/1. The table
           form with nr 1 and dr 2 gives 24000/1001. An unlisted code yields 0, and the old rate
           stays. */
        if (bits_read(bits, 1)) { /* FRAMERATEIND */
            num = bits_read(bits, 16) + 1;
            den = 32;
        } else {
            const unsigned nr = bits_read(bits, 8);
            const unsigned dr = bits_read(bits, 4);
            num = nr < G_N_ELEMENTS(frame_rate_nr) ? frame_rate_nr[nr] : 0;
            den = dr == 1 ? 1000 : dr == 2 ? 1001 : 0;
        }
        if (num && den) {
            reduce_fraction(&num, &den);
            p->fmt_out.frame_rate = num;
            p->fmt_out.frame_rate_base = den;
            if (!p->sh_logged)
                GST_DEBUG("ParseIDU: frame rate %u/%u", num, den);
        }
    }
}

static void parse_sequence_header(Vc1Packetizer* p, const guint8* data, gsize size)
{
    GstBitReader bits;
    gst_bit_reader_init(&bits, data, (guint)size);
    const unsigned profile = bits_read(&bits, 2);
    if (profile == 3) {
        parse_advanced_sequence(p, &bits);
    } else {
        p->advanced_profile = FALSE;
        p->interlaced = FALSE;
        if (!p->sh_logged)
            GST_DEBUG("ParseIDU: found sequence header for %s profile", profile == 0 ? "simple" : "main");
        bits_skip(&bits, 22);
        p->range_reduction = bits_read(&bits, 1);
        p->has_bframes = bits_read(&bits, 3) > 0;
        bits_skip(&bits, 2);
        p->frame_interpolation = bits_read(&bits, 1);
    }
    p->sh_logged = TRUE;
}

/* Reads a prefix code: 0 is P, 10 is B, 110 is I, 1110 is BI and 1111 is skipped. Bits missing
   from a short frame read as 0 and end the code early. */
static guint32 advanced_picture_type(GstBitReader* bits)
{
    if (bits_read(bits, 1) == 0)
        return VC1_BLOCK_FLAG_TYPE_P;
    if (bits_read(bits, 1) == 0)
        return VC1_BLOCK_FLAG_TYPE_B;
    if (bits_read(bits, 1) == 0)
        return VC1_BLOCK_FLAG_TYPE_I;
    if (bits_read(bits, 1) == 0)
        return VC1_BLOCK_FLAG_TYPE_B; /* BI */
    return VC1_BLOCK_FLAG_TYPE_P;     /* skipped */
}

static guint32 picture_type(const Vc1Packetizer* p, const guint8* data, gsize size)
{
    GstBitReader bits;
    gst_bit_reader_init(&bits, data, (guint)size);
    if (p->advanced_profile) {
        /* The short circuit matters: the second bit exists only after a 1. 11 means a field
           picture with one 3-bit type for both fields; otherwise the 0 or 10 has been consumed
           when the ordinary type code follows. */
        if (p->interlaced && bits_read(&bits, 1) == 1 && bits_read(&bits, 1) == 1) {
            const unsigned fptype = bits_read(&bits, 3);
            if (fptype <= 2)
                return VC1_BLOCK_FLAG_TYPE_I;
            return fptype == 3 ? VC1_BLOCK_FLAG_TYPE_P : VC1_BLOCK_FLAG_TYPE_B;
        }
        return advanced_picture_type(&bits);
    }
    if (p->frame_interpolation)
        bits_skip(&bits, 1);
    bits_skip(&bits, 2);
    if (p->range_reduction)
        bits_skip(&bits, 1);
    if (bits_read(&bits, 1))
        return VC1_BLOCK_FLAG_TYPE_P;
    if (!p->has_bframes || bits_read(&bits, 1))
        return VC1_BLOCK_FLAG_TYPE_I;
    return VC1_BLOCK_FLAG_TYPE_B;
}

/* ---- frames -------------------------------------------------------------------------------- */

static void frame_clear(Vc1Packetizer* p, gboolean release_chain)
{
    /* Pass FALSE when the chain has been handed on or released already, as after chain_gather;
       releasing it again would free it twice. */
    if (release_chain)
        vc1_block_chain_release(p->frame_chain);
    p->frame = FALSE;
    p->frame_dts = VC1_TICK_INVALID;
    p->frame_pts = VC1_TICK_INVALID;
    p->frame_chain = NULL;
    p->frame_last = &p->frame_chain;
}

static void frame_append(Vc1Packetizer* p, Vc1Block* unit)
{
    unit->next = NULL;
    *p->frame_last = unit;
    p->frame_last = &unit->next;
}

/* Joins the frame's units into one block, headers first on an I frame, and gives it its times.
 * A frame without a decode time takes the interpolated one, which then moves on by one frame. */
static Vc1Block* frame_finish(Vc1Packetizer* p)
{
    Vc1Block* chain = p->frame_chain;
    const guint32 type = chain->flags & VC1_BLOCK_FLAG_TYPE_MASK;
    /* Copies are used because chain_gather releases the blocks it joins. The joined block takes
       its flags from the first block, so the sequence header needs the frame's. */
    if ((chain->flags & VC1_BLOCK_FLAG_TYPE_I) && p->sh && p->ep) {
        Vc1Block* sh = block_copy(p->sh);
        Vc1Block* ep = block_copy(p->ep);
        sh->next = ep;
        ep->next = chain;
        sh->flags = chain->flags;
        chain = sh;
    }
    Vc1Block* pic = chain_gather(chain);
    pic->dts = p->frame_dts;
    pic->pts = p->frame_pts;

    if (pic->dts > VC1_TICK_INVALID)
        p->interpolated_dts = pic->dts;
    /* At 25/1, a frame at 1000000 moves the next interpolated time to 1040000, also when the
       frame's own time was interpolated. Without a frame rate nothing is filled in. */
    if (p->fmt_out.frame_rate && p->fmt_out.frame_rate_base) {
        if (pic->dts <= VC1_TICK_INVALID)
            pic->dts = p->interpolated_dts;
        /* 1 stands for time zero: one frame later is the frame's length, not a microsecond more. */
        if (p->interpolated_dts > VC1_TICK_INVALID)
            p->interpolated_dts =
                (p->interpolated_dts == VC1_TICK_ZERO ? 0 : p->interpolated_dts) +
                (gint64)(G_GUINT64_CONSTANT(1000000) * p->fmt_out.frame_rate_base / p->fmt_out.frame_rate);
        /* B frames, and all frames of a stream without them, are shown in decode order, so the
           decode time serves. A reference frame may be shown later, so its time stays unset. */
        if (pic->pts <= VC1_TICK_INVALID && (!p->has_bframes || type == VC1_BLOCK_FLAG_TYPE_B))
            pic->pts = pic->dts;
    }
    frame_clear(p, FALSE);
    return pic;
}

/* Only a finished frame with its own decode time starts the interpolation, so until then frames
   are dropped, including those with just a presentation time. */
static gboolean PacketizeValidate(Vc1Packetizer* p)
{
    if (p->interpolated_dts <= VC1_TICK_INVALID) {
        GST_DEBUG("need a starting pts/dts");
        return FALSE;
    }
    return TRUE;
}

/* Without broken, the units gathered so far stay. Either way the interpolation stops, so frames
   are withheld until one brings a decode time again; the stored headers stay. */
static void PacketizeReset(Vc1Packetizer* p, gboolean broken)
{
    if (broken)
        frame_clear(p, TRUE);
    p->interpolated_dts = VC1_TICK_INVALID;
    p->frame_dts = VC1_TICK_INVALID;
    p->frame_pts = VC1_TICK_INVALID;
}

/* Any other type ends the open frame: a new frame, an entry point, a sequence header or the user
   data of those two. The end-of-sequence unit still goes out with the last frame. */
static gboolean continues_frame(guint8 type)
{
    return type == IDU_END_OF_SEQUENCE || type == IDU_SLICE || type == IDU_FIELD || type == IDU_SLICE_USER_DATA ||
           type == IDU_FIELD_USER_DATA || type == IDU_FRAME_USER_DATA;
}

/* Parses one unit (taken over). Returns the frame this unit finished, if any; *used_ts tells
 * the splitter that the unit's times went to the next frame. */
static Vc1Block* PacketizeParse(Vc1Packetizer* p, gboolean* used_ts, Vc1Block* unit)
{
    const guint8 type = unit->buffer[3];
    Vc1Block* pic = NULL;

    *used_ts = FALSE;
    /* Dropped units return before used_ts is set, so a later unit of the same block can still take
       the times. */
    if (!p->sh_seen && type != IDU_SEQUENCE_HEADER) {
        GST_WARNING("ParseIDU: waiting for sequence header");
        vc1_block_release(unit);
        return NULL;
    }
    if (p->sh_seen && !p->ep_seen && type != IDU_ENTRY_POINT) {
        GST_WARNING("ParseIDU: waiting for entry point");
        vc1_block_release(unit);
        return NULL;
    }

    /* Must happen before the times are assigned and the unit is appended: finishing clears times
       and chain, so this unit starts the next frame. */
    if (p->frame && !continues_frame(type))
        pic = frame_finish(p);

    /* The first unit after a finished frame supplies the times, even if it is a header; the frame
       behind that header then carries them. */
    if (p->frame_dts <= VC1_TICK_INVALID && p->frame_pts <= VC1_TICK_INVALID) {
        p->frame_dts = unit->dts;
        p->frame_pts = unit->pts;
        *used_ts = TRUE;
    }

    const gboolean header = type == IDU_SEQUENCE_HEADER || type == IDU_ENTRY_POINT;
    /* User data can come before its frame unit; it waits in the chain and goes out in front of the
       frame. */
    if (!header)
        frame_append(p, unit);

    if (type == IDU_SEQUENCE_HEADER) {
        guint8 ridu[VC1_SEQUENCE_WORK_SIZE];
        vc1_block_release(p->sh);
        p->sh = block_copy(unit);
        const gsize size = DecodeRIDU(ridu, sizeof(ridu), unit->buffer + 4, unit->size - 4);
        /* Some containers put the coded size in front of a simple or main profile header. */
        if (size > 4 && (ridu[0] & 0x80) == 0) {
            const unsigned width = (ridu[0] << 8) | ridu[1];
            const unsigned height = (ridu[2] << 8) | ridu[3];
            if (width >= 2 && width <= 8192 && height >= 2 && height <= 8192) {
                p->fmt_out.width = width;
                p->fmt_out.height = height;
            }
        }
        parse_sequence_header(p, ridu, size);
        p->sh_seen = TRUE;
        BuildExtraData(p);
    } else if (type == IDU_ENTRY_POINT) {
        vc1_block_release(p->ep);
        p->ep = block_copy(unit);
        if (!p->ep_seen)
            GST_DEBUG("ParseIDU: found entry point");
        p->ep_seen = TRUE;
        BuildExtraData(p);
    } else if (type == IDU_FRAME) {
        guint8 ridu[VC1_FRAME_WORK_SIZE];
        const gsize size = DecodeRIDU(ridu, sizeof(ridu), unit->buffer + 4, MIN(unit->size - 4, (gsize)8));
        p->frame_chain->flags |= picture_type(p, ridu, size);
        p->frame = TRUE;
    }

    if (header)
        vc1_block_release(unit);
    return pic;
}

/* ---- unit splitter ------------------------------------------------------------------------- */

static void splitter_reset(Vc1Packetizer* p)
{
    p->state = STATE_NOSYNC;
    g_byte_array_set_size(p->bytes, 0);
    g_array_set_size(p->marks, 0);
    p->bytes_base = 0;
    p->read = 0;
    p->search_offset = 0;
    p->flushing = FALSE;
}

static gsize available(const Vc1Packetizer* p)
{
    return p->bytes->len - p->read;
}

/* Position of the next start code at or after from (inside bytes), or -1. */
static gssize find_startcode(const Vc1Packetizer* p, gsize from)
{
    const guint8* data = p->bytes->data;
    for (gsize i = from; i + 3 <= p->bytes->len; i++) {
        /* A third byte above 1 rules out a start code at this position and the two after it; with
           the loop's own step the search moves on by 3. */
        if (data[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (memcmp(data + i, p_vc1_startcode, 3) == 0)
            return (gssize)i;
    }
    return -1;
}

/* The mark of the block holding the byte at position pos of bytes. */
static BlockMark* mark_at(Vc1Packetizer* p, gsize pos)
{
    const guint64 offset = p->bytes_base + pos;
    BlockMark* found = NULL;
    /* Marks are in rising order, so the last one not beyond the offset wins: with marks at 0, 100
       and 250, offset 120 belongs to 100. No marks gives NULL. */
    for (guint i = 0; i < p->marks->len; i++) {
        BlockMark* mark = &g_array_index(p->marks, BlockMark, i);
        if (mark->offset > offset)
            break;
        found = mark;
    }
    return found;
}

/* Moves the read position on by count bytes, dropping the marks of blocks now fully read. */
static void consume(Vc1Packetizer* p, gsize count)
{
    p->read += count;
    const guint64 offset = p->bytes_base + p->read;
    guint drop = 0;
    /* The mark before the new read position stays while its block still has unread bytes. Reading
       up to 120 with marks at 0, 100 and 250 drops just the first. */
    while (drop + 1 < p->marks->len && g_array_index(p->marks, BlockMark, drop + 1).offset <= offset)
        drop++;
    if (drop)
        g_array_remove_range(p->marks, 0, drop);
    if (p->read == p->bytes->len) {
        p->bytes_base += p->read;
        g_byte_array_set_size(p->bytes, 0);
        p->read = 0;
        g_array_set_size(p->marks, 0);
    } else if (p->read > 65536 && p->read > p->bytes->len / 2) {
        /* Read bytes are cut off in bulk, past 64 KiB and half the array, so the remaining bytes
           are not moved for every unit. */
        p->bytes_base += p->read;
        g_byte_array_remove_range(p->bytes, 0, p->read);
        p->read = 0;
    }
}

static void append_block(Vc1Packetizer* p, Vc1Block* block)
{
    if (block->size) {
        BlockMark mark = {p->bytes_base + p->bytes->len, block->pts, block->dts};
        g_array_append_val(p->marks, mark);
        g_byte_array_append(p->bytes, block->buffer, block->size);
    }
    vc1_block_release(block);
}

/* The next unit, or NULL when more data is needed. */
static Vc1Block* next_unit(Vc1Packetizer* p)
{
    /* A returned unit is a copy: read still points at its start, and the caller must consume its
       size before the next call. */
    for (;;) {
        if (p->state == STATE_NOSYNC) {
            const gssize at = find_startcode(p, p->read + p->search_offset);
            if (at < 0) {
                /* A trailing 00 or 00 00 may begin a start code. */
                gsize keep = 0;
                const guint8* end = p->bytes->data + p->bytes->len;
                if (available(p) >= 1 && end[-1] == 0x00) {
                    keep = 1;
                    if (available(p) >= 2 && end[-2] == 0x00)
                        keep = 2;
                }
                consume(p, available(p) - keep);
                p->search_offset = 0;
                return NULL;
            }
            consume(p, (gsize)at - p->read);
            p->state = STATE_NEXT_SYNC;
            /* Skips the first byte of the start code just found, or the search for the next would
               find it again. */
            p->search_offset = 1;
        }

        gsize unit_size;
        const gssize next = find_startcode(p, p->read + p->search_offset);
        if (next < 0) {
            if (!p->flushing || available(p) == 0) {
                /* The last two bytes are searched again because they may begin a start code: with
                   10 pending, the next search starts at 8. */
                if (available(p) > 3)
                    p->search_offset = available(p) - 2;
                return NULL;
            }
            unit_size = available(p);
        } else {
            unit_size = (gsize)next - p->read;
        }
        p->search_offset = 0;
        /* Once the caller has consumed the unit, read lies on the next start code, which the new
           search finds at once. */
        p->state = STATE_NOSYNC;

        if (unit_size < VC1_MIN_UNIT_SIZE) {
            consume(p, unit_size);
            if (next < 0)
                return NULL;
            continue;
        }
        Vc1Block* unit = vc1_block_new(unit_size);
        memcpy(unit->buffer, p->bytes->data + p->read, unit_size);
        const BlockMark* mark = mark_at(p, p->read);
        if (mark) {
            unit->pts = mark->pts;
            unit->dts = mark->dts;
        }
        return unit;
    }
}

Vc1Block* packetizer_Packetize(Vc1Packetizer* p, Vc1Block* block)
{
    if (block) {
        /* Such a block is a signal and its bytes are not used. Corruption also discards the
           pending bytes and the unfinished frame; a discontinuity keeps them and forgets just the
           times. */
        if (block->flags & (VC1_BLOCK_FLAG_DISCONTINUITY | VC1_BLOCK_FLAG_CORRUPTED)) {
            const gboolean corrupted = (block->flags & VC1_BLOCK_FLAG_CORRUPTED) != 0;
            if (corrupted) {
                p->state = STATE_NOSYNC;
                consume(p, available(p));
                p->search_offset = 0;
            }
            PacketizeReset(p, corrupted);
            vc1_block_release(block);
            return NULL;
        }
        append_block(p, block);
    }

    for (;;) {
        Vc1Block* unit = next_unit(p);
        if (!unit)
            return NULL;
        /* next_unit drops units shorter than a start code and its type. */
        const gsize unit_start = p->read;
        const gsize unit_size = unit->size;
        gboolean used_ts = FALSE;
        Vc1Block* pic = PacketizeParse(p, &used_ts, unit);
        if (used_ts) {
            /* A second frame starting in the same block gets interpolated times. */
            BlockMark* mark = mark_at(p, unit_start);
            if (mark) {
                mark->pts = VC1_TICK_INVALID;
                mark->dts = VC1_TICK_INVALID;
            }
        }
        consume(p, unit_size);
        if (!pic)
            continue;
        if (!PacketizeValidate(p)) {
            vc1_block_release(pic);
            continue;
        }
        return pic;
    }
}

Vc1Block* packetizer_Drain(Vc1Packetizer* p)
{
    /* Call until NULL comes back: until then flushing stays set, and the end of a block fed in
       between would be taken for the end of a unit. */
    p->flushing = TRUE;
    Vc1Block* pic = packetizer_Packetize(p, NULL);
    if (pic)
        return pic;
    splitter_reset(p);
    if (p->frame) {
        pic = frame_finish(p);
        if (PacketizeValidate(p))
            return pic;
        vc1_block_release(pic);
    }
    return NULL;
}

/* ---- life cycle ---------------------------------------------------------------------------- */

Vc1Packetizer* open_packetizer(const guint8* codec_data, gsize size)
{
    Vc1Packetizer* p = g_new0(Vc1Packetizer, 1);
    p->bytes = g_byte_array_new();
    p->marks = g_array_new(FALSE, FALSE, sizeof(BlockMark));
    splitter_reset(p);
    frame_clear(p, FALSE);
    p->interpolated_dts = VC1_TICK_INVALID;

    if (!codec_data || size == 0)
        return p;
    p->fmt_out.extra = g_memdup2(codec_data, size);
    p->fmt_out.extra_size = (int)size;
    /* The container's own first byte (not a start code's 00) comes before the headers. */
    if (p->fmt_out.extra[0] != 0x00) {
        memmove(p->fmt_out.extra, p->fmt_out.extra + 1, size - 1);
        p->fmt_out.extra_size--;
        if (p->fmt_out.extra_size == 0)
            return p;
    }
    Vc1Block* header = vc1_block_new((gsize)p->fmt_out.extra_size);
    memcpy(header->buffer, p->fmt_out.extra, header->size);
    /* Makes the last header complete without a start code behind it. Frames found in the codec
       data are thrown away; the headers stay in p. */
    p->flushing = TRUE;
    for (Vc1Block* pic = packetizer_Packetize(p, header); pic; pic = packetizer_Packetize(p, NULL))
        vc1_block_release(pic);
    splitter_reset(p);
    return p;
}

void close_packetizer(Vc1Packetizer* p)
{
    if (!p)
        return;
    g_free(p->fmt_out.extra);
    g_byte_array_unref(p->bytes);
    g_array_unref(p->marks);
    /* The units of an unfinished frame are released here as well; call packetizer_Drain first to
       get it. */
    vc1_block_chain_release(p->frame_chain);
    vc1_block_release(p->sh);
    vc1_block_release(p->ep);
    g_free(p);
}

/* Points into p: the contents change with later headers, and the pointer is valid until
   close_packetizer. */
const Vc1OutputFormat* packetizer_output_format(const Vc1Packetizer* p)
{
    return &p->fmt_out;
}

gboolean packetizer_interlaced(const Vc1Packetizer* p)
{
    return p->interlaced;
}
