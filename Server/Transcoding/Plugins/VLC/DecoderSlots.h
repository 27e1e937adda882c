// The shared VLC instance and the probe and active decoders of one decoder element: the probe
// decoder made to answer an accept-caps query is taken over when the same caps are set, so
// VLC's modules open once per caps. Every call is made with the element's object lock held.
#pragma once

#include "Instance.h"

#include <gst/gst.h>

namespace Vantrell {
namespace VLC {

template <class Decoder>
struct DecoderSlots
{
    // Whether the decoder for caps can decode; make(caps) gives a new decoder from the instance.
    template <class Make>
    static gboolean acceptCaps(Instance*& instance, Decoder*& probe, Decoder*& active, GstCaps* caps, Make make)
    {
        if (!instance)
            instance = Instance::getInstance();
        if (!instance)
            return FALSE;
        if (probe && probe->matchesCaps(caps))
            return probe->isValid();
        if (active && active->matchesCaps(caps))
            return active->isValid();
        delete probe;
        probe = make(caps);
        return probe && probe->isValid();
    }

    // Makes the active decoder the one for caps, taking the probe decoder over when it fits.
    template <class Make>
    static gboolean setFormat(Instance*& instance, Decoder*& probe, Decoder*& active, GstCaps* caps, Make make)
    {
        if (active && active->matchesCaps(caps))
            return active->isValid();
        delete active;
        active = nullptr;
        if (probe && probe->matchesCaps(caps))
        {
            active = probe;
            probe = nullptr;
        }
        else
        {
            if (!instance)
                instance = Instance::getInstance();
            if (instance)
                active = make(caps);
        }
        return active && active->isValid();
    }

    // Destroys both decoders and gives the instance back later.
    static void cleanUp(Instance*& instance, Decoder*& probe, Decoder*& active)
    {
        delete active;
        active = nullptr;
        delete probe;
        probe = nullptr;
        if (instance)
        {
            Instance::scheduleRelease();
            instance = nullptr;
        }
    }
};

} // namespace VLC
} // namespace Vantrell
