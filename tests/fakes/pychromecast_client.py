#!/usr/bin/python3
"""Drives a Cast receiver with pychromecast. Checks that the fake receiver speaks enough of the
protocol for a real client, and reads what another sender made it play. Run with
/usr/bin/python3.

    pychromecast_client.py [--host H] PORT URL
        launches the default media receiver, loads URL and waits until it is reported playing;
        prints "PLAYING <content id>" and exits 0 on success.
    pychromecast_client.py [--host H] --status PORT
        joins the application already running, as a second sender; prints
        "<player state> <content id>" and exits 0 when it is PLAYING.
"""

import argparse
import sys
import threading
import uuid

import pychromecast


def serialise_sends(socket_client):
    """The library's own thread (heartbeats, channel set-up) and ours both write to one TLS
    socket, unguarded: records written at once interleave and the receiver drops the link."""
    lock = threading.RLock()
    send = socket_client.send_message

    def locked_send(*args, **kwargs):
        with lock:
            return send(*args, **kwargs)

    socket_client.send_message = locked_send


def wait_playing(cast, controller):
    status = controller.status
    for _ in range(100):
        if status.player_state == "PLAYING":
            break
        controller.update_status()
        cast.socket_client.join(timeout=0.1)
        status = controller.status
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--status", action="store_true")
    parser.add_argument("port", type=int)
    parser.add_argument("url", nargs="?")
    args = parser.parse_args()
    cast = pychromecast.get_chromecast_from_host(
        (args.host, args.port, uuid.uuid4(), "Fake Cast", "Fake"), tries=1, timeout=30)
    serialise_sends(cast.socket_client)
    cast.wait(timeout=30)
    controller = cast.media_controller
    if not args.status:
        controller.play_media(args.url, "video/mp4")
    controller.block_until_active(timeout=30)
    status = wait_playing(cast, controller)
    print(status.player_state, status.content_id)
    cast.disconnect(timeout=5)
    playing = status.player_state == "PLAYING"
    return 0 if playing and (args.status or status.content_id == args.url) else 1


if __name__ == "__main__":
    sys.exit(main())
