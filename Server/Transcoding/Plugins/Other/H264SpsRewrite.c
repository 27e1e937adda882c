/* SPS aspect-ratio rewrite: the SPS is parsed completely with the codec parsers and written anew
 * field by field, only the aspect-ratio fields changed (and nal_ref_idc 3, constraint_set4/5 0). */
#define GST_USE_UNSTABLE_API
#include "H264SpsRewrite.h"

#include <gst/base/gstbitwriter.h>
#include <gst/codecparsers/gsth264parser.h>
#include <string.h>

/* The category is defined with the postprocessor element; here it is only used for the warning
   about ratios that do not fit. */
GST_DEBUG_CATEGORY_EXTERN(gst_h264_postprocessor_debug);
#define GST_CAT_DEFAULT gst_h264_postprocessor_debug

/* Table E-1 sample aspect ratios, index = aspect_ratio_idc */
static const guint sar_table[17][2] = {{0, 0},    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                       {24, 11},  {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                       {64, 33},  {160, 99}, {4, 3},  {3, 2},   {2, 1}};
/* This aspect_ratio_idc means that the ratio follows as explicit 16-bit width and height. */
#define EXTENDED_SAR 255

/* Default scaling lists of Tables 7-3 and 7-4, in transmission (zig-zag) order. */
static const guint8 default_4x4_intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
static const guint8 default_4x4_inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
static const guint8 default_8x8_intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
static const guint8 default_8x8_inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

/* A width of 0 writes nothing, which put_ue relies on for the value 0, whose code has no leading
   zeros. */
static void put_bits(GstBitWriter* bw, guint64 value, guint nbits)
{
    if (nbits > 0)
        gst_bit_writer_put_bits_uint64(bw, value, nbits);
}

/* Unsigned Exp-Golomb code: value + 1 in binary, preceded by one zero less than it has digits. The
   value 4 becomes 5, binary 101, and is written as 00101. The 64-bit sum keeps the largest 32-bit
   value from wrapping to 0. */
static void put_ue(GstBitWriter* bw, guint32 value)
{
    guint64 code = (guint64)value + 1;
    guint nbits = 0;

    while ((code >> nbits) > 1)
        nbits++;
    put_bits(bw, 0, nbits);
    put_bits(bw, code, nbits + 1);
}

/* Signed values are mapped to unsigned ones by turns: 0 gives 0, 1 gives 1, -1 gives 2, 3 gives 5
   and -3 gives 6. */
static void put_se(GstBitWriter* bw, gint32 value)
{
    put_ue(bw, value > 0 ? (guint32)value * 2 - 1 : (guint32)(-(gint64)value) * 2);
}

/* Writes the present flag and, if needed, the list as differences. The fallback must be the list a
   decoder assumes when the flag is 0, since a list equal to it is left out. */
static void h264_postprocess_write_scaling_list(GstBitWriter* bw, const guint8* list, const guint8* fallback,
                                                guint size)
{
    /* Decoders also begin at 8, so the first difference is taken from there. An entry of 200 right
       after 8 differs by 192, which is written as -64; the decoder gets 8 - 64 + 256 = 200. */
    guint8 previous = 8;
    guint j;

    if (memcmp(list, fallback, size) == 0) {
        put_bits(bw, 0, 1);
        return;
    }
    put_bits(bw, 1, 1);
    for (j = 0; j < size; j++) {
        /* delta_scale is limited to -128..127; decoders add it modulo 256 */
        put_se(bw, (gint8)(guint8)(list[j] - previous));
        previous = list[j];
    }
}

/* Writes the lists in stream order, the six 4x4 lists first and then the 8x8 ones: two in general,
   six for chroma format 3 (4:4:4). */
static void h264_postprocess_write_scaling_lists(GstBitWriter* bw, const GstH264SPS* sps)
{
    guint count = sps->chroma_format_idc == 3 ? 12 : 8;
    guint i;

    for (i = 0; i < count; i++) {
        if (i < 6) {
            const guint8* fallback;
            /* The first intra and the first inter list fall back to the defaults, the others to
               the list before them. This has to match the decoder's rule, or omitted lists come
               out wrong. */
            if (i == 0)
                fallback = default_4x4_intra;
            else if (i == 3)
                fallback = default_4x4_inter;
            else
                fallback = sps->scaling_lists_4x4[i - 1];
            h264_postprocess_write_scaling_list(bw, sps->scaling_lists_4x4[i], fallback, 16);
        } else {
            guint k = i - 6;
            const guint8* fallback;
            /* Intra and inter lists alternate here, so the fallback is two places back: i = 9
               gives k = 3, which falls back to list 1. */
            if (k == 0)
                fallback = default_8x8_intra;
            else if (k == 1)
                fallback = default_8x8_inter;
            else
                fallback = sps->scaling_lists_8x8[k - 2];
            h264_postprocess_write_scaling_list(bw, sps->scaling_lists_8x8[k], fallback, 64);
        }
    }
}

static void h264_postprocess_write_hdr_parameters(GstBitWriter* bw, const GstH264HRDParams* hrd)
{
    guint i;

    put_ue(bw, hrd->cpb_cnt_minus1);
    put_bits(bw, hrd->bit_rate_scale, 4);
    put_bits(bw, hrd->cpb_size_scale, 4);
    /* The count is stored minus one, so the loop includes it: 0 still writes one entry. The bound
       of 32 keeps the index inside the arrays. */
    for (i = 0; i <= hrd->cpb_cnt_minus1 && i < 32; i++) {
        put_ue(bw, hrd->bit_rate_value_minus1[i]);
        put_ue(bw, hrd->cpb_size_value_minus1[i]);
        put_bits(bw, hrd->cbr_flag[i], 1);
    }
    put_bits(bw, hrd->initial_cpb_removal_delay_length_minus1, 5);
    put_bits(bw, hrd->cpb_removal_delay_length_minus1, 5);
    put_bits(bw, hrd->dpb_output_delay_length_minus1, 5);
    put_bits(bw, hrd->time_offset_length, 5);
}

/* The profiles whose SPS carries chroma format, bit depths and scaling matrix. The set must agree
   with what decoders expect, since writing these fields for another profile, or leaving them out
   here, shifts everything that follows. */
static gboolean profile_has_chroma_info(guint8 profile_idc)
{
    switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
        return TRUE;
    default:
        return FALSE;
    }
}

/* Writes the SPS in syntax order from the NAL header to the trailing bits, still without emulation
   prevention. Each condition repeats one that the decoder evaluates, so a field may only be added
   or moved in step with the standard. The aspect ratio is written in every case, and the caller
   must have set it. */
static void h264_postprocess_write_sps(GstBitWriter* bw, const GstH264SPS* sps)
{
    const GstH264VUIParams* vui = &sps->vui_parameters;
    guint i;

    /* Binary 0 11 00111: nal_ref_idc 3 and NAL type 7, the SPS. */
    put_bits(bw, 0x67, 8);
    put_bits(bw, sps->profile_idc, 8);
    put_bits(bw, sps->constraint_set0_flag, 1);
    put_bits(bw, sps->constraint_set1_flag, 1);
    put_bits(bw, sps->constraint_set2_flag, 1);
    put_bits(bw, sps->constraint_set3_flag, 1);
    /* Four bits in one: constraint_set4, constraint_set5 and the two reserved zero bits. */
    put_bits(bw, 0, 4);
    put_bits(bw, sps->level_idc, 8);
    put_ue(bw, sps->id);

    if (profile_has_chroma_info(sps->profile_idc)) {
        put_ue(bw, sps->chroma_format_idc);
        if (sps->chroma_format_idc == 3)
            put_bits(bw, sps->separate_colour_plane_flag, 1);
        put_ue(bw, sps->bit_depth_luma_minus8);
        put_ue(bw, sps->bit_depth_chroma_minus8);
        put_bits(bw, sps->qpprime_y_zero_transform_bypass_flag, 1);
        put_bits(bw, sps->scaling_matrix_present_flag, 1);
        if (sps->scaling_matrix_present_flag)
            h264_postprocess_write_scaling_lists(bw, sps);
    }

    put_ue(bw, sps->log2_max_frame_num_minus4);
    put_ue(bw, sps->pic_order_cnt_type);
    /* Type 2 has no fields of its own, so nothing is written for it. */
    if (sps->pic_order_cnt_type == 0) {
        put_ue(bw, sps->log2_max_pic_order_cnt_lsb_minus4);
    } else if (sps->pic_order_cnt_type == 1) {
        put_bits(bw, sps->delta_pic_order_always_zero_flag, 1);
        put_se(bw, sps->offset_for_non_ref_pic);
        put_se(bw, sps->offset_for_top_to_bottom_field);
        put_ue(bw, sps->num_ref_frames_in_pic_order_cnt_cycle);
        for (i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++)
            put_se(bw, sps->offset_for_ref_frame[i]);
    }
    put_ue(bw, sps->num_ref_frames);
    put_bits(bw, sps->gaps_in_frame_num_value_allowed_flag, 1);
    put_ue(bw, sps->pic_width_in_mbs_minus1);
    put_ue(bw, sps->pic_height_in_map_units_minus1);
    put_bits(bw, sps->frame_mbs_only_flag, 1);
    if (!sps->frame_mbs_only_flag)
        put_bits(bw, sps->mb_adaptive_frame_field_flag, 1);
    put_bits(bw, sps->direct_8x8_inference_flag, 1);
    put_bits(bw, sps->frame_cropping_flag, 1);
    if (sps->frame_cropping_flag) {
        put_ue(bw, sps->frame_crop_left_offset);
        put_ue(bw, sps->frame_crop_right_offset);
        put_ue(bw, sps->frame_crop_top_offset);
        put_ue(bw, sps->frame_crop_bottom_offset);
    }

    put_bits(bw, 1, 1); /* vui_parameters_present_flag */
    put_bits(bw, 1, 1); /* aspect_ratio_info_present_flag */
    put_bits(bw, vui->aspect_ratio_idc, 8);
    if (vui->aspect_ratio_idc == EXTENDED_SAR) {
        put_bits(bw, vui->sar_width, 16);
        put_bits(bw, vui->sar_height, 16);
    }
    put_bits(bw, vui->overscan_info_present_flag, 1);
    if (vui->overscan_info_present_flag)
        put_bits(bw, vui->overscan_appropriate_flag, 1);
    put_bits(bw, vui->video_signal_type_present_flag, 1);
    if (vui->video_signal_type_present_flag) {
        put_bits(bw, vui->video_format, 3);
        put_bits(bw, vui->video_full_range_flag, 1);
        put_bits(bw, vui->colour_description_present_flag, 1);
        if (vui->colour_description_present_flag) {
            put_bits(bw, vui->colour_primaries, 8);
            put_bits(bw, vui->transfer_characteristics, 8);
            put_bits(bw, vui->matrix_coefficients, 8);
        }
    }
    put_bits(bw, vui->chroma_loc_info_present_flag, 1);
    if (vui->chroma_loc_info_present_flag) {
        put_ue(bw, vui->chroma_sample_loc_type_top_field);
        put_ue(bw, vui->chroma_sample_loc_type_bottom_field);
    }
    put_bits(bw, vui->timing_info_present_flag, 1);
    if (vui->timing_info_present_flag) {
        put_bits(bw, vui->num_units_in_tick, 32);
        put_bits(bw, vui->time_scale, 32);
        put_bits(bw, vui->fixed_frame_rate_flag, 1);
    }
    put_bits(bw, vui->nal_hrd_parameters_present_flag, 1);
    if (vui->nal_hrd_parameters_present_flag)
        h264_postprocess_write_hdr_parameters(bw, &vui->nal_hrd_parameters);
    put_bits(bw, vui->vcl_hrd_parameters_present_flag, 1);
    if (vui->vcl_hrd_parameters_present_flag)
        h264_postprocess_write_hdr_parameters(bw, &vui->vcl_hrd_parameters);
    /* Written once, even if both HRD sets are present. */
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
        put_bits(bw, vui->low_delay_hrd_flag, 1);
    put_bits(bw, vui->pic_struct_present_flag, 1);
    put_bits(bw, vui->bitstream_restriction_flag, 1);
    if (vui->bitstream_restriction_flag) {
        put_bits(bw, vui->motion_vectors_over_pic_boundaries_flag, 1);
        put_ue(bw, vui->max_bytes_per_pic_denom);
        put_ue(bw, vui->max_bits_per_mb_denom);
        put_ue(bw, vui->log2_max_mv_length_horizontal);
        put_ue(bw, vui->log2_max_mv_length_vertical);
        put_ue(bw, vui->num_reorder_frames);
        put_ue(bw, vui->max_dec_frame_buffering);
    }

    /* rbsp_trailing_bits */
    put_bits(bw, 1, 1);
    /* Fills up the last byte with zeros, so that the caller can divide the bit count by 8 without
       losing any bits. */
    gst_bit_writer_align_bytes(bw, 0);
}

/* Inserts 03 wherever two zero bytes would be followed by a byte of 0 to 3, so that no start code
   can appear inside the NAL: 00 00 01 becomes 00 00 03 01. The reserved size is an estimate, and
   the array grows if needed. */
static GByteArray* add_emulation_prevention(const guint8* data, gsize size)
{
    GByteArray* out = g_byte_array_sized_new(size + size / 64 + 4);
    guint zeros = 0;
    gsize i;
    static const guint8 epb = 0x03;

    for (i = 0; i < size; i++) {
        if (zeros >= 2 && data[i] <= 3) {
            g_byte_array_append(out, &epb, 1);
            /* Counting restarts behind the inserted byte, and the current byte is then counted
               anew: 00 00 00 00 becomes 00 00 03 00 00. */
            zeros = 0;
        }
        g_byte_array_append(out, &data[i], 1);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

static guint gcd(guint a, guint b)
{
    while (b) {
        guint t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* Takes over sps_bytes and returns either the same array, when nothing can or need be changed, or
   a new one after releasing the old. The caller must go on with the returned pointer only.
   ref_frames may be NULL and is written only if the SPS could be parsed. */
GByteArray* postprocess_sps(const GstCaps* caps, GByteArray* sps_bytes, guint* ref_frames)
{
    GstH264NalUnit nalu;
    GstH264SPS sps;
    GstH264VUIParams* vui;
    const GstStructure* s;
    gint par_n, par_d;
    guint declared_n = 0, declared_d = 0;
    guint new_n, new_d;
    guint idc;
    GstBitWriter bw;
    GByteArray* result;

    if (!sps_bytes || sps_bytes->len < 2)
        return sps_bytes;

    /* The array begins directly with the NAL header byte, with neither start code nor length in
       front, hence offset 0. */
    memset(&nalu, 0, sizeof(nalu));
    nalu.type = GST_H264_NAL_SPS;
    nalu.ref_idc = (sps_bytes->data[0] >> 5) & 0x03;
    nalu.data = sps_bytes->data;
    nalu.offset = 0;
    nalu.size = sps_bytes->len;
    nalu.header_bytes = 1;
    nalu.valid = TRUE;
    memset(&sps, 0, sizeof(sps));
    if (gst_h264_parse_sps(&nalu, &sps) != GST_H264_PARSER_OK)
        return sps_bytes;

    /* Set before the aspect ratio is looked at, so the caller gets the number even if the SPS
       stays as it is. */
    if (ref_frames)
        *ref_frames = sps.num_ref_frames;

    vui = &sps.vui_parameters;
    /* A missing, unspecified or reserved ratio leaves 0/0, which cannot equal the positive ratio
       from the caps and so leads to a rewrite. */
    if (sps.vui_parameters_present_flag && vui->aspect_ratio_info_present_flag) {
        if (vui->aspect_ratio_idc >= 1 && vui->aspect_ratio_idc <= 16) {
            declared_n = sar_table[vui->aspect_ratio_idc][0];
            declared_d = sar_table[vui->aspect_ratio_idc][1];
        } else if (vui->aspect_ratio_idc == EXTENDED_SAR) {
            declared_n = vui->sar_width;
            declared_d = vui->sar_height;
        }
    }

    s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : NULL;
    /* The numbers are compared as they stand, not as reduced ratios: a declared 128/96 with 4/3 in
       the caps is rewritten. */
    if (!s || !gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d) || par_n <= 0 || par_d <= 0 ||
        ((guint)par_n == declared_n && (guint)par_d == declared_d)) {
        gst_h264_sps_clear(&sps);
        return sps_bytes;
    }

    new_n = (guint)par_n;
    new_d = (guint)par_d;
    /* Only a ratio too large for the 16-bit fields is reduced: 131072/98304 has the common divisor
       32768 and becomes 4/3. */
    if (new_n > G_MAXUINT16 || new_d > G_MAXUINT16) {
        guint g = gcd(new_n, new_d);
        new_n /= g;
        new_d /= g;
        if (new_n > G_MAXUINT16 || new_d > G_MAXUINT16) {
            GST_WARNING("Pixel aspect ratio %d/%d does not fit the SPS, leaving it unchanged", par_n, par_d);
            gst_h264_sps_clear(&sps);
            return sps_bytes;
        }
    }

    if (!sps.vui_parameters_present_flag) {
        /* an absent VUI is written with every other flag 0 */
        memset(vui, 0, sizeof(*vui));
    }
    sps.vui_parameters_present_flag = 1;
    vui->aspect_ratio_info_present_flag = 1;
    vui->aspect_ratio_idc = EXTENDED_SAR;
    /* Prefer a table entry and keep EXTENDED_SAR if none matches; 4/3 gives 14, while 8/6 is
       written out as width and height. Entry 0 means unspecified and is skipped. */
    for (idc = 1; idc <= 16; idc++) {
        if (sar_table[idc][0] == new_n && sar_table[idc][1] == new_d) {
            vui->aspect_ratio_idc = idc;
            break;
        }
    }
    vui->sar_width = new_n;
    vui->sar_height = new_d;

    gst_bit_writer_init(&bw);
    h264_postprocess_write_sps(&bw, &sps);
    /* The writer's data must be copied before the reset below frees it. */
    result = add_emulation_prevention(gst_bit_writer_get_data(&bw), gst_bit_writer_get_size(&bw) / 8);
    gst_bit_writer_reset(&bw);
    gst_h264_sps_clear(&sps);

    /* The old array can go only now that the new one exists, as the earlier returns still hand it
       back. */
    g_byte_array_unref(sps_bytes);
    return result;
}
