#!/usr/bin/python3
"""Drives a Cast receiver with pychromecast: launches the default media receiver, loads a URL
and waits until the receiver reports it playing. Checks that the fake receiver speaks enough
of the protocol for a real client. Run with /usr/bin/python3.

    pychromecast_client.py PORT URL
Prints "PLAYING <content id>" and exits 0 on success.
"""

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


def main():
    port, url = int(sys.argv[1]), sys.argv[2]
    cast = pychromecast.get_chromecast_from_host(
        ("127.0.0.1", port, uuid.uuid4(), "Fake Cast", "Fake"), tries=1, timeout=30)
    serialise_sends(cast.socket_client)
    cast.wait(timeout=30)
    controller = cast.media_controller
    controller.play_media(url, "video/mp4")
    controller.block_until_active(timeout=30)
    status = controller.status
    for _ in range(100):
        if status.player_state == "PLAYING":
            break
        controller.update_status()
        cast.socket_client.join(timeout=0.1)
        status = controller.status
    print(status.player_state, status.content_id)
    cast.disconnect(timeout=5)
    return 0 if status.player_state == "PLAYING" and status.content_id == url else 1


if __name__ == "__main__":
    sys.exit(main())
