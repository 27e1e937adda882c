"""Follows /managerState over TLS: reads the self-framed body, inflates every payload that is
not a keep-alive with one zlib stream, and prints each update as one JSON line ("keepalive"
for keep-alive frames). Once a keep-alive has followed the first update it touches the marker
file, so the test knows when to publish a change: a change published earlier may reach the
server's next wait before it begins and leave no keep-alive between. Stops after the wanted
number of updates or the time limit.

usage: manager_state_client.py HOST PORT QUERY UPDATES SECONDS MARKER
"""
import json
import socket
import ssl
import sys
import time
import zlib

host, port, query, wanted, seconds, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
deadline = time.time() + seconds
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
sock = context.wrap_socket(socket.create_connection((host, port), timeout=seconds))
sock.sendall(("GET /managerState%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (query, host)).encode())
buffer = b""


def need(count):
    global buffer
    while len(buffer) < count:
        if time.time() > deadline:
            raise SystemExit("timed out")
        data = sock.recv(65536)
        if not data:
            raise SystemExit("closed")
        buffer += data


def take_until(separator):
    global buffer
    while separator not in buffer:
        need(len(buffer) + 1)
    head, buffer = buffer.split(separator, 1)
    return head


status_and_headers = take_until(b"\r\n\r\n").decode()
print("status " + status_and_headers.split("\r\n")[0])
for line in status_and_headers.split("\r\n")[1:]:
    print("header " + line)
sys.stdout.flush()
if " 200 " not in status_and_headers.split("\r\n")[0]:
    sys.exit(0)
inflater = zlib.decompressobj()
updates = 0
marked = False
while updates < wanted:
    length = int(take_until(b"\r\n").decode(), 16)
    need(length + 2)
    payload, trailer, buffer = buffer[:length], buffer[length:length + 2], buffer[length + 2:]
    assert trailer == b"\r\n", trailer
    if payload == b" ":
        print("keepalive")
        sys.stdout.flush()
        if updates >= 1 and not marked:
            open(marker, "w").close()
            marked = True
        continue
    text = inflater.decompress(payload).decode()
    for line in text.splitlines():
        print(json.dumps(json.loads(line)))
    sys.stdout.flush()
    updates += 1
