"""Plays an HLS URL with GStreamer's playbin and fake sinks, as fast as it arrives, until the
end of the stream, an error or a time limit; prints one JSON line with how it ended and the
furthest stream time a sink was given. Exit 0 when it reached the end without an error.

Usage: /usr/bin/python3 hls_playbin_to_end.py URL [LIMIT_S [START_S]]
With START_S, playback begins there (a key-unit seek once the pipeline has prerolled).
"""
import json
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    url = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    start = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    Gst.init(None)
    playbin = Gst.ElementFactory.make("playbin", None)
    playbin.set_property("uri", url)
    report = {"url": url, "eos": False, "errors": [], "position": -1.0, "video_frames": 0, "segments": []}
    seen = set()

    def handoff(sink, buffer, pad, kind):
        if kind == "video":
            report["video_frames"] += 1
        try:
            pts = buffer.pts
            event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
            if event is None or pts == Gst.CLOCK_TIME_NONE:
                return
            segment = event.parse_segment()
            stream_time = segment.to_stream_time(Gst.Format.TIME, pts)
            # Every distinct segment a sink was given, so that an odd position can be told apart.
            key = (kind, segment.start, segment.stop, segment.time, segment.base)
            if key not in seen:
                seen.add(key)
                report["segments"].append({"sink": kind, "start": segment.start, "stop": segment.stop,
                                           "time": segment.time, "base": segment.base, "first_pts": pts})
        except Exception:  # a buffer handed over while the pipeline shuts down
            return
        if stream_time != Gst.CLOCK_TIME_NONE and stream_time >= 0:
            report["position"] = max(report["position"], stream_time / Gst.SECOND)

    for kind in ("video", "audio"):
        sink = Gst.ElementFactory.make("fakesink", None)
        sink.set_property("sync", False)
        sink.set_property("signal-handoffs", True)
        sink.connect("handoff", handoff, kind)
        playbin.set_property(kind + "-sink", sink)

    bus = playbin.get_bus()
    deadline = time.monotonic() + limit
    if start > 0:
        playbin.set_state(Gst.State.PAUSED)
        while time.monotonic() < deadline:
            message = bus.timed_pop_filtered(100 * Gst.MSECOND,
                                             Gst.MessageType.ASYNC_DONE | Gst.MessageType.ERROR)
            if message is None:
                continue
            if message.type == Gst.MessageType.ERROR:
                error, debug = message.parse_error()
                report["errors"].append("%s (%s)" % (error.message, debug))
            break
        if not report["errors"] and not playbin.seek_simple(
                Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT, int(start * Gst.SECOND)):
            report["errors"].append("the seek to %.3f s was refused" % start)
    if not report["errors"]:
        playbin.set_state(Gst.State.PLAYING)
    while not report["errors"] and time.monotonic() < deadline:
        message = bus.timed_pop_filtered(100 * Gst.MSECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        if message is None:
            continue
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            report["errors"].append("%s (%s)" % (error.message, debug))
        else:
            report["eos"] = True
        break
    playbin.set_state(Gst.State.NULL)
    report["position"] = round(report["position"], 3)
    print(json.dumps(report))
    sys.stdout.flush()
    return 0 if report["eos"] and not report["errors"] else 1


if __name__ == "__main__":
    sys.exit(main())
