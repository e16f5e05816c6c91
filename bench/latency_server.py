#!/usr/bin/env python3
"""A static file server on 127.0.0.1 that waits a fixed time before every
reply, as a release server far away would. One request per connection.

  latency_server.py --root DIR --port-file F --delay-ms N [--sent-log F]
                    [--cut SUFFIX:FRACTION]

Answers a Range request ("bytes=<s>-", "bytes=<s>-<e>", "bytes=-<n>") with
206 and those bytes, several ranges at once with a multipart/byteranges body,
and 416 when none of them is inside the file. GET /_counters (never delayed,
never counted) answers "requests <n>\nbytes <n>\n": the replies so far and
the body bytes they sent, multipart framing included. With --sent-log, every
reply appends "<path> <body bytes sent>" to that file. With --cut, a reply for a path ending in SUFFIX sends only that
fraction of the file's bytes (counted from the start of the file) and closes
the connection, as a transfer broken off would.
"""
import argparse
import asyncio
import os
import signal
from urllib.parse import unquote, urlsplit

CHUNK = 1 << 18
BOUNDARY = b"vintaro-bench-ranges"
COUNTERS = {"requests": 0, "bytes": 0}


def parse_ranges(asked, size):
    """[(start, end)] of a "bytes=" Range header, end exclusive, clipped to the
    file; None to send the whole file (no header, or one this server does not
    read); [] when no range is inside the file."""
    if not asked.startswith("bytes="):
        return None
    out = []
    for one in asked[6:].split(","):
        first, sep, last = one.strip().partition("-")
        if not sep or not (first.isdigit() or last.isdigit()) or (first and not first.isdigit()) \
                or (last and not last.isdigit()):
            return None
        if not first:
            start, end = max(0, size - int(last)), size
        else:
            start, end = int(first), size if not last else min(size, int(last) + 1)
        if start < end:
            out.append((start, end))
    return out


async def handle(reader, writer, args):
    sent = 0
    path = "?"
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        path = unquote(urlsplit(target).path)
        if path == "/_counters":
            body = b"requests %d\nbytes %d\n" % (COUNTERS["requests"], COUNTERS["bytes"])
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
            path = None
            return
        await asyncio.sleep(args.delay_ms / 1000.0)
        full = os.path.realpath(os.path.join(args.root, path.lstrip("/")))
        if method != "GET" or not full.startswith(args.root + os.sep) or not os.path.isfile(full):
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        size = os.path.getsize(full)
        ranges = parse_ranges(headers.get("range", ""), size)
        if ranges == []:
            writer.write(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n" % size)
            return
        parts = []  # (framing before the part, start, end)
        if ranges is None:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
            parts.append((b"", 0, size))
        elif len(ranges) == 1:
            start, end = ranges[0]
            writer.write(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (start, end - 1, size, end - start))
            parts.append((b"", start, end))
        else:
            for i, (start, end) in enumerate(ranges):
                parts.append((b"\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
                              b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (BOUNDARY, start, end - 1, size),
                              start, end))
            tail = b"\r\n--%s--\r\n" % BOUNDARY
            length = sum(len(h) + e - b for h, b, e in parts) + len(tail)
            writer.write(b"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=%s\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (BOUNDARY, length))
            parts.append((tail, 0, 0))
        with open(full, "rb") as f:
            for framing, start, end in parts:
                writer.write(framing)
                sent += len(framing)
                if args.cut and path.endswith(args.cut[0]):
                    end = min(end, max(start, int(size * args.cut[1])))
                f.seek(start)
                pos = start
                while pos < end:
                    block = f.read(min(CHUNK, end - pos))
                    if not block:
                        break
                    writer.write(block)
                    await writer.drain()
                    pos += len(block)
                    sent += len(block)
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        if path is not None:
            COUNTERS["requests"] += 1
            COUNTERS["bytes"] += sent
        if args.sent_log and sent and path is not None:
            with open(args.sent_log, "a") as log:
                log.write("%s %d\n" % (path, sent))
        try:
            await writer.drain()
            writer.close()
            await writer.wait_closed()
        except ConnectionError:
            pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--sent-log")
    ap.add_argument("--cut")
    args = ap.parse_args()
    args.root = os.path.realpath(args.root)
    if args.cut:
        suffix, fraction = args.cut.rsplit(":", 1)
        args.cut = (suffix, float(fraction))
    server = await asyncio.start_server(lambda r, w: handle(r, w, args), "127.0.0.1", 0, backlog=1024)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
