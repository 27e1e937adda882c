#!/usr/bin/env python3
"""Slow HTTP clients: holds COUNT connections from SOURCE to 127.0.0.1:PORT, each sending one
byte of a long request header every INTERVAL seconds, for HOLD seconds, and opens a new
connection (at most one a second per slot) whenever the server closes one ("again") or not
("once"). Prints one JSON
object about the connections: how many ended, how long the longest lived (ended or still open
at the end), how many the server closed before their second byte (refused), how many got any
answer at all, and when (seconds since the epoch) the first and the last connection opened.

    slow_clients.py PORT SOURCE COUNT INTERVAL HOLD again|once
"""
import errno
import json
import selectors
import socket
import sys
import time

port, source, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
interval, hold = float(sys.argv[4]), float(sys.argv[5])
reopen = sys.argv[6] != "once"
CONNECT_TIMEOUT = 5.0

HEADER = (b"GET /live-transcoding/playlist/slow/master.m3u8 HTTP/1.1\r\nHost: slow\r\nX-Padding: "
          + b"p" * 4096 + b"\r\n\r\n")

selector = selectors.DefaultSelector()
slots = [{"socket": None, "connecting": 0.0, "connected": False, "opened": 0.0, "sent": 0, "next": 0.0,
          "reopen": 0.0} for _ in range(count)]
summary = {"ended": 0, "refused": 0, "answered": 0, "longest": 0.0, "longestOpen": 0.0,
           "connectErrors": 0, "opened": 0, "firstOpenedAt": 0.0, "lastOpenedAt": 0.0}


def send_next(slot, now):
    sock = slot["socket"]
    try:
        sock.send(HEADER[slot["sent"]:slot["sent"] + 1])
        slot["sent"] += 1
        slot["next"] = now + interval
        return True
    except (BlockingIOError, InterruptedError):
        slot["next"] = now + 0.05
        return True
    except OSError:
        return False


def end(slot, now, answered):
    sock = slot["socket"]
    selector.unregister(sock)
    sock.close()
    lived = now - slot["opened"]
    summary["ended"] += 1
    summary["longest"] = max(summary["longest"], lived)
    if slot["sent"] <= 1:
        summary["refused"] += 1
    if answered:
        summary["answered"] += 1
    slot["socket"] = None
    slot["reopen"] = max(now, slot["opened"] + 1.0) if reopen else float("inf")


def connect_failed(slot, now):
    selector.unregister(slot["socket"])
    slot["socket"].close()
    slot["socket"] = None
    summary["connectErrors"] += 1
    slot["reopen"] = now + 1.0


# Connects do not block: a server slow to accept (a full backlog) would otherwise hold the whole
# loop for a second or more, and the open connections would miss their next byte.
def open_slot(slot, now):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind((source, 0))
        sock.setblocking(False)
        error = sock.connect_ex(("127.0.0.1", port))
    except OSError:
        error = -1
    if error not in (0, errno.EINPROGRESS):
        sock.close()
        summary["connectErrors"] += 1
        slot["reopen"] = now + 1.0
        return
    slot.update(socket=sock, connecting=now, connected=False, sent=0)
    selector.register(sock, selectors.EVENT_WRITE, slot)


# The connection is up: it counts as opened from now and sends its first byte.
def connected(slot, now):
    slot.update(connected=True, opened=now)
    selector.modify(slot["socket"], selectors.EVENT_READ, slot)
    summary["opened"] += 1
    summary["lastOpenedAt"] = time.time()
    if summary["opened"] == 1:
        summary["firstOpenedAt"] = summary["lastOpenedAt"]
    if not send_next(slot, now):
        end(slot, time.monotonic(), False)


start = time.monotonic()
started = False
while True:
    now = time.monotonic()
    if now - start >= hold:
        break
    for slot in slots:
        if slot["socket"] is None:
            if now >= slot["reopen"]:
                open_slot(slot, now)
        elif not slot["connected"]:
            if now - slot["connecting"] >= CONNECT_TIMEOUT:
                connect_failed(slot, now)
        elif now >= slot["next"]:
            if not send_next(slot, now):
                end(slot, now, False)
    # After the first round, not once every slot is open at one moment: against a slow server
    # a round of 200 connects outlasts the one-second reopen wait of those it closed, and the
    # slots would never all be open at the top of a round.
    if not started:
        print("started", flush=True)
        started = True
    for key, _ in selector.select(timeout=0.05):
        slot = key.data
        if not slot["connected"]:
            if slot["socket"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected(slot, time.monotonic())
            else:
                connect_failed(slot, time.monotonic())
            continue
        try:
            data = slot["socket"].recv(65536)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            data = b""
        end(slot, time.monotonic(), bool(data))

now = time.monotonic()
for slot in slots:
    if slot["socket"] is not None:
        if slot["connected"]:
            summary["longestOpen"] = max(summary["longestOpen"], now - slot["opened"])
        selector.unregister(slot["socket"])
        slot["socket"].close()
print(json.dumps(summary))
