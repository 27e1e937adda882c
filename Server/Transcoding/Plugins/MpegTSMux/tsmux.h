/* The transport-stream multiplexer core: owns the programs and elementary
 * streams, writes PAT, PMT and SI sections at their intervals, places the PCR
 * and hands every finished 188-byte packet to a write callback. Knows nothing
 * of pads; owned by the muxer element and used on its streaming thread only.
 */
#ifndef __TSMUX_H__
#define __TSMUX_H__

#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include "tsmuxcommon.h"
#include "tsmuxstream.h"

G_BEGIN_DECLS

typedef struct TsSection TsSection;
typedef struct TsProgram TsProgram;
typedef struct TsCore TsCore;

/* Receives one packet (ownership passes) and the PCR written into it, or
 * TSMUX_TS_NONE; returns FALSE to stop the muxing. */
typedef gboolean (*TsWriteFunc) (GstBuffer * buf, void *user_data,
    gint64 new_pcr);
/* Stores a new packet buffer of exactly 188 bytes into *buf. */
typedef void (*TsAllocFunc) (GstBuffer ** buf, void *user_data);
/* Direct output, in place of the two callbacks above: the space func gives
 * the 188 bytes the next packet is written into (NULL stops the muxing); the
 * done func takes the packet written there and the PCR written into it, or
 * TSMUX_TS_NONE, and returns FALSE to stop the muxing. A packet whose writing
 * fails is never handed on, and its space is handed out again. */
typedef guint8 *(*TsPacketSpaceFunc) (void *user_data);
typedef gboolean (*TsPacketDoneFunc) (void *user_data, gint64 new_pcr);

struct TsSection
{
  TsPacketInfo pi;
  GstMpegtsSection *section;
};

struct TsProgram
{
  TsSection pmt;
  guint8 pmt_version;
  gboolean pmt_changed;

  guint pmt_interval;
  gint64 last_pmt_ts;

  guint16 pgm_number;
  guint16 pmt_pid;

  TsStream *pcr_stream;

  GArray *streams;              /* TsStream *, in the order they were added */
};

struct TsCore
{
  GList *streams;               /* newest first */
  guint nb_streams;

  GList *programs;              /* newest first */
  guint nb_programs;

  guint16 next_pgm_no;
  guint16 next_pmt_pid;
  guint16 next_stream_pid;

  GHashTable *si_sections;      /* section type -> TsSection, owned */

  TsSection pat;
  guint8 pat_version;
  guint16 transport_id;

  gboolean pat_changed;
  guint pat_interval;
  gint64 last_pat_ts;
  gboolean tables_written;      /* a PAT went out since the core was made */

  gboolean si_changed;
  guint si_interval;
  gint64 last_si_ts;

  TsWriteFunc write_func;
  void *write_func_data;

  TsAllocFunc alloc_func;
  void *alloc_func_data;

  TsPacketSpaceFunc space_func;
  TsPacketDoneFunc done_func;
  void *packet_func_data;
};

TsCore *tsmux_new (void);
void tsmux_free (TsCore * mux);

void tsmux_set_write_func (TsCore * mux, TsWriteFunc func, void *user_data);
void tsmux_set_alloc_func (TsCore * mux, TsAllocFunc func, void *user_data);
/* Packets go straight into the caller's space from then on (both funcs, or
 * NULL for both to go back to the buffer callbacks). */
void tsmux_set_packet_funcs (TsCore * mux, TsPacketSpaceFunc space_func,
    TsPacketDoneFunc done_func, void *user_data);

void tsmux_set_pat_interval (TsCore * mux, guint interval);
guint tsmux_get_pat_interval (TsCore * mux);
void tsmux_set_si_interval (TsCore * mux, guint interval);
guint tsmux_get_si_interval (TsCore * mux);

/* Takes ownership of the section. */
gboolean tsmux_add_mpegts_si_section (TsCore * mux,
    GstMpegtsSection * section);

TsProgram *tsmux_program_new (TsCore * mux, gint prog_id);
void tsmux_program_free (TsProgram * program);
gint tsmux_program_compare (gconstpointer a, gconstpointer b);
void tsmux_set_pmt_interval (TsProgram * program, guint interval);
guint tsmux_get_pmt_interval (TsProgram * program);
void tsmux_program_add_stream (TsProgram * program, TsStream * stream);
void tsmux_program_set_pcr_stream (TsProgram * program, TsStream * stream);

guint16 tsmux_get_new_pid (TsCore * mux);
TsStream *tsmux_find_stream (TsCore * mux, guint16 pid);
/* pid 0xFFFF picks a free PID; language NULL means "eng". */
TsStream *tsmux_create_stream (TsCore * mux, TsStreamType stream_type,
    guint16 pid, const gchar * language);

gboolean tsmux_write_stream_packet (TsCore * mux, TsStream * stream);

gboolean tsmux_write_ts_header (guint8 * buf, TsPacketInfo * pi,
    guint * payload_len_out, guint * payload_offset_out);
gboolean tsmux_section_write_packet (gpointer unused_arg, TsSection * section,
    TsCore * mux);
void tsmux_section_free (TsSection * section);

G_END_DECLS

#endif /* __TSMUX_H__ */
