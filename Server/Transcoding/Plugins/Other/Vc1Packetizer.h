/* VC-1 packetizer: cuts a VC-1 byte stream with start codes into whole coded frames, puts the
 * current sequence and entry-point headers in front of every I frame and interpolates missing
 * times. Knows nothing of GStreamer elements: times are microseconds (0 unknown, 1 time zero).
 * Owned and used by one element on its streaming thread; no locks. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define VC1_BLOCK_FLAG_DISCONTINUITY 0x0001
#define VC1_BLOCK_FLAG_TYPE_I 0x0002
#define VC1_BLOCK_FLAG_TYPE_P 0x0004
#define VC1_BLOCK_FLAG_TYPE_B 0x0008
#define VC1_BLOCK_FLAG_TYPE_MASK (VC1_BLOCK_FLAG_TYPE_I | VC1_BLOCK_FLAG_TYPE_P | VC1_BLOCK_FLAG_TYPE_B)
#define VC1_BLOCK_FLAG_CORRUPTED 0x1000

#define VC1_TICK_INVALID 0
#define VC1_TICK_ZERO 1

typedef struct _Vc1Block Vc1Block;

/* One piece of data with its times; blocks form chains through next. */
struct _Vc1Block
{
    Vc1Block* next;
    guint8* buffer;
    gsize size;
    guint32 flags;
    gint64 pts;
    gint64 dts;
    gint64 duration;
};

/* What parsing found out about the stream. extra holds the sequence header followed by the
 * entry-point header, each with its start code. */
typedef struct
{
    int extra_size;
    guint8* extra;
    unsigned width;
    unsigned height;
    unsigned sar_num;
    unsigned sar_den;
    unsigned frame_rate;
    unsigned frame_rate_base;
} Vc1OutputFormat;

typedef struct _Vc1Packetizer Vc1Packetizer;

/* A zeroed block of size bytes (times unknown, no flags). */
Vc1Block* vc1_block_new(gsize size);
/* Releases one block, or a whole chain. */
void vc1_block_release(Vc1Block* block);
void vc1_block_chain_release(Vc1Block* chain);

/* A new packetizer; codec_data (may be NULL) is parsed at once when it holds headers. */
Vc1Packetizer* open_packetizer(const guint8* codec_data, gsize size);
/* Feeds block (taken over; NULL to go on without new data) and returns at most one finished
 * frame, which the caller then owns. Call again with NULL until it returns NULL. */
Vc1Block* packetizer_Packetize(Vc1Packetizer* packetizer, Vc1Block* block);
/* At the end of the stream: returns the frames still held, the last one included, one per
 * call until NULL. The packetizer then waits for a first start code again. */
Vc1Block* packetizer_Drain(Vc1Packetizer* packetizer);
void close_packetizer(Vc1Packetizer* packetizer);

const Vc1OutputFormat* packetizer_output_format(const Vc1Packetizer* packetizer);
/* The interlace flag of the last sequence header. */
gboolean packetizer_interlaced(const Vc1Packetizer* packetizer);

G_END_DECLS
