/*
 * Packs attributed text into a GStreamer buffer and unpacks it again. Both directions walk
 * textAttributeFields, a table of member pointers, so the order and kind of the values are set in
 * one place, and a change to that table changes the byte format. The helpers come in put and get
 * pairs that must stay mirror images, and they report failure by returning false. Writing turns
 * such a failure into an exception, while reading keeps the runs completed before it.
 */
#include "Server/Subtitles/AttributedTextBuffer.h"

#include "Server/Subtitles/TextAttributeFields.h"

// The inline forms of the byte reader and writer load and store through unaligned pointers
// where the processor allows it, which the undefined-behaviour sanitizer reports in our code:
// call the library's own functions instead.
#define GST_BYTE_READER_DISABLE_INLINES
#define GST_BYTE_WRITER_DISABLE_INLINES
#include <gst/base/gstbytereader.h>
#include <gst/base/gstbytewriter.h>

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// The length goes first, so the text needs no terminator and may hold NUL bytes: "Hi" becomes 02
// 00 00 00 48 69, and an empty text four zero bytes.
bool putString(GstByteWriter& writer, const Foundation::String& text)
{
    // The length field has 32 bits; a longer text would be stored with a wrapped length, and the
    // reader would lose its place.
    if (text.size() > G_MAXUINT32)
        return false;
    return gst_byte_writer_put_uint32_le(&writer, static_cast<guint32>(text.size())) &&
           gst_byte_writer_put_data(&writer, reinterpret_cast<const guint8*>(text.data()),
                                    static_cast<guint>(text.size()));
}

bool putColor(GstByteWriter& writer, const Color& color)
{
    return gst_byte_writer_put_uint8(&writer, color.red) && gst_byte_writer_put_uint8(&writer, color.green) &&
           gst_byte_writer_put_uint8(&writer, color.blue);
}

bool putRun(GstByteWriter& writer, const AttributedText::Run& run)
{
    const TextAttributes& attributes = run.attributes;
    if (!gst_byte_writer_put_uint32_le(&writer, attributes.setMask))
        return false;
    // Values go out even where their bit in setMask is clear, so the reader can walk the same
    // table without consulting the mask.
    for (const TextAttributeField& field : textAttributeFields)
    {
        bool written;
        // The member pointer that is set tells the field's kind, with boolean as the remaining
        // case. getRun makes the same choice.
        if (field.string)
            written = putString(writer, attributes.*field.string);
        else if (field.integer)
            written = gst_byte_writer_put_int32_le(&writer, attributes.*field.integer);
        else if (field.color)
            written = putColor(writer, attributes.*field.color);
        else
            written = gst_byte_writer_put_uint8(&writer, (attributes.*field.boolean) ? 1 : 0);
        if (!written)
            return false;
    }
    return putString(writer, run.text);
}

bool getString(GstByteReader& reader, Foundation::String& text)
{
    guint32 length;
    const guint8* data;
    // Fails when fewer than length bytes are left. On success data points into the mapped buffer,
    // so it must be used before the unmapping.
    if (!gst_byte_reader_get_uint32_le(&reader, &length) || !gst_byte_reader_get_data(&reader, length, &data))
        return false;
    text = Foundation::String(reinterpret_cast<const char*>(data), length);
    return true;
}

bool getColor(GstByteReader& reader, Color& color)
{
    return gst_byte_reader_get_uint8(&reader, &color.red) && gst_byte_reader_get_uint8(&reader, &color.green) &&
           gst_byte_reader_get_uint8(&reader, &color.blue);
}

bool getRun(GstByteReader& reader, AttributedText::Run& run)
{
    TextAttributes& attributes = run.attributes;
    guint32 mask;
    if (!gst_byte_reader_get_uint32_le(&reader, &mask))
        return false;
    for (const TextAttributeField& field : textAttributeFields)
    {
        bool read;
        if (field.string)
        {
            read = getString(reader, attributes.*field.string);
        }
        else if (field.integer)
        {
            gint32 value;
            read = gst_byte_reader_get_int32_le(&reader, &value);
            attributes.*field.integer = value;
        }
        else if (field.color)
        {
            read = getColor(reader, attributes.*field.color);
        }
        else
        {
            guint8 value = 0;
            read = gst_byte_reader_get_uint8(&reader, &value);
            // The writer stores 0 or 1, but any nonzero byte reads as true.
            attributes.*field.boolean = value != 0;
        }
        if (!read)
            return false;
    }
    // Bits outside ALL_ATTRIBUTES are dropped, so the mask cannot claim an attribute unknown here.
    attributes.setMask = mask & TextAttributes::ALL_ATTRIBUTES;
    return getString(reader, run.text);
}

} // namespace

GstBuffer* attributedTextToBuffer(const AttributedText& text)
{
    GstByteWriter writer;
    gst_byte_writer_init(&writer);
    bool written = gst_byte_writer_put_int32_le(&writer, static_cast<gint32>(text.size()));
    // After the first failure the remaining runs are skipped.
    for (const AttributedText::Run& run : text)
        written = written && putRun(writer, run);
    if (!written)
    {
        // The writer is a plain C structure without a destructor, so its memory must be released
        // before the throw.
        gst_byte_writer_reset(&writer);
        throw Poco::RuntimeException("The subtitle text does not fit in a cue buffer");
    }
    return gst_byte_writer_reset_and_get_buffer(&writer);
}

AttributedText attributedTextFromBuffer(GstBuffer* buffer)
{
    AttributedText text;
    GstMapInfo map;
    // A null or unmappable buffer gives the same empty text as a run count of 0.
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return text;

    GstByteReader reader;
    gst_byte_reader_init(&reader, map.data, static_cast<guint>(map.size));
    gint32 count = 0;
    if (gst_byte_reader_get_int32_le(&reader, &count))
    {
        for (gint32 i = 0; i < count; ++i)
        {
            AttributedText::Run run;
            // Leaves the loop rather than the function, so that the buffer is still unmapped; the
            // incomplete run is dropped.
            if (!getRun(reader, run))
                break;
            text.append(run);
        }
    }
    gst_buffer_unmap(buffer, &map);
    return text;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
