#!/usr/bin/env python3
"""A static file server on 127.0.0.1 that waits a fixed time before every
reply, as a release server far away would. One request per connection.

  latency_server.py --root DIR --port-file F --delay-ms N [--sent-log F]
                    [--cut SUFFIX:FRACTION]

Answers "Range: bytes=<s>-" with 206 and the rest of the file (416 past its
end). With --sent-log, every reply appends "<path> <body bytes sent>" to that
file. With --cut, a reply for a path ending in SUFFIX sends only that
fraction of the file's bytes (counted from the start of the file) and closes
the connection, as a transfer broken off would.
"""
import argparse
import asyncio
import os
import signal
from urllib.parse import unquote, urlsplit

CHUNK = 1 << 18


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
        await asyncio.sleep(args.delay_ms / 1000.0)
        full = os.path.realpath(os.path.join(args.root, path.lstrip("/")))
        if method != "GET" or not full.startswith(args.root + os.sep) or not os.path.isfile(full):
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        size = os.path.getsize(full)
        start = 0
        asked = headers.get("range", "")
        if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit():
            start = int(asked[6:-1])
            if start >= size:
                writer.write(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n" % size)
                return
            writer.write(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (start, size - 1, size, size - start))
        else:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        end = size
        if args.cut and path.endswith(args.cut[0]):
            end = max(start, int(size * args.cut[1]))
        with open(full, "rb") as f:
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
        if args.sent_log and sent:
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
