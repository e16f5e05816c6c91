#!/usr/bin/env python3
"""A TCP proxy on the loopback interface that behaves like a long network
path in front of a real server: round trips and one shared link rate.

  net_proxy.py --forward NAME=HOST:PORT [--forward ...] --port-file F
               [--rtt-ms MS] [--rate BITS] [--burst BYTES] [--window BYTES]

Every --forward gets a listening port on 127.0.0.1 and, where it can have
the same number, on ::1; each accepted connection is joined to HOST:PORT
and its bytes are passed on unread (TLS included, so a handshake pays its
real round trips):
- a new connection's first byte reaches the server one round trip after
  the connection was accepted (the TCP handshake) plus half a round trip;
- every byte in either direction is held half a round trip, in order;
- the bytes towards the clients, all connections together, leave at no more
  than --rate bits per second: one virtual link that serialises them in the
  order they are ready (a token bucket of --burst bytes, 64 KiB by default);
- at most --window bytes (1 MiB by default) wait inside the proxy in each
  direction of a connection; past that the proxy stops reading, and the
  sender's socket fills as it would against a receive window.
Neither loss nor TCP's slow start is modelled: a new connection sends at
the full rate from its first round trip.

The port file receives one JSON object: {"NAME": port, ..., "_control":
port}. A connection to the control port receives the counters as one JSON
line and is closed: connections accepted, open now and at most at once, and
the bytes passed to the servers ("up") and to the clients ("down"), each in
all and per NAME. The peak counts from the reading before. --rate 0 and --rtt-ms 0 turn the link's limits off.
"""
import argparse
import asyncio
import json
import os
import signal
import socket

READ = 16 << 10


def parse_rate(text):
    """Bits per second from "100M", "2.5G", "800k" or a plain number."""
    text = text.strip()
    scale = {"k": 1e3, "m": 1e6, "g": 1e9}.get(text[-1:].lower(), 1)
    return float(text[:-1] if scale != 1 else text) * scale


class Counters:
    def __init__(self, names):
        self.connections = 0
        self.open = 0
        self.peak = 0
        self.up = 0
        self.down = 0
        self.by_name = {n: {"connections": 0, "up": 0, "down": 0} for n in names}

    def json(self):
        return json.dumps({"connections": self.connections, "open": self.open, "peak_open": self.peak,
                           "up": self.up, "down": self.down, "by_name": self.by_name})


class Link:
    """The shared link towards the clients: each chunk is due when the link
    has sent every byte reserved before it, at `rate` bytes per second."""

    def __init__(self, rate_bytes, burst):
        self.rate = rate_bytes
        self.burst_s = burst / rate_bytes if rate_bytes else 0.0
        self.free = 0.0

    def reserve(self, now, n):
        """The moment the last of n bytes has crossed the link."""
        if not self.rate:
            return now
        start = max(self.free, now - self.burst_s)
        self.free = start + n / self.rate
        return self.free


class Proxy:
    def __init__(self, args):
        self.rtt = args.rtt_ms / 1000.0
        self.link = Link(parse_rate(args.rate) / 8, args.burst)
        self.window = args.window
        self.forwards = dict(args.forward)
        self.counters = Counters(self.forwards)
        self.tasks = set()

    async def handle(self, name, client_r, client_w):
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        c = self.counters
        c.connections += 1
        c.by_name[name]["connections"] += 1
        c.open += 1
        c.peak = max(c.peak, c.open)
        task = asyncio.current_task()
        self.tasks.add(task)
        up_w = None
        try:
            host, port = self.forwards[name]
            try:
                up_r, up_w = await asyncio.open_connection(host, port)
            except OSError:
                return
            for w in (client_w, up_w):
                sock = w.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The client's bytes leave no earlier than the end of the
            # handshake; the server's cannot come before the client's.
            await asyncio.gather(
                self.pipe(client_r, up_w, accepted + self.rtt, None, name, "up", client_w),
                self.pipe(up_r, client_w, 0.0, self.link, name, "down", up_w))
        except asyncio.CancelledError:
            pass  # the proxy is stopping
        finally:
            c.open -= 1
            self.tasks.discard(task)
            for w in (client_w, up_w):
                if w is not None:
                    w.close()

    async def pipe(self, reader, writer, not_before, link, name, direction, reader_writer):
        """Copies reader to writer, each chunk half a round trip later (and
        then through the link when there is one), in order."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue(maxsize=max(1, self.window // READ))
        half = self.rtt / 2
        counters = self.counters
        per = counters.by_name[name]

        async def read():
            try:
                while True:
                    data = await reader.read(READ)
                    await queue.put((max(loop.time(), not_before) + half, data))
                    if not data:
                        return
            except (ConnectionError, OSError):
                await queue.put((loop.time(), None))

        reading = loop.create_task(read())
        try:
            while True:
                due, data = await queue.get()
                if data is None:  # the sender broke off
                    writer.transport.abort()
                    return
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                if link is not None:
                    wait = link.reserve(loop.time(), len(data)) - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
                if direction == "up":
                    counters.up += len(data)
                else:
                    counters.down += len(data)
                per[direction] += len(data)
        except (ConnectionError, OSError):
            reader_writer.transport.abort()
        finally:
            reading.cancel()

    async def control(self, reader, writer):
        writer.write(self.counters.json().encode() + b"\n")
        self.counters.peak = self.counters.open  # the next reading's peak: since this one
        try:
            await writer.drain()
        finally:
            writer.close()


async def listen_both(handler):
    """A server on 127.0.0.1 and, with the same port where it is free, ::1."""
    v4 = await asyncio.start_server(handler, "127.0.0.1", 0, backlog=1024)
    port = v4.sockets[0].getsockname()[1]
    servers = [v4]
    if socket.has_ipv6:
        try:
            servers.append(await asyncio.start_server(handler, "::1", port, backlog=1024))
        except OSError:
            pass
    return port, servers


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--forward", action="append", required=True, type=lambda s: (
        s.split("=", 1)[0], (s.split("=", 1)[1].rsplit(":", 1)[0], int(s.rsplit(":", 1)[1]))))
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--rate", default="100M")
    ap.add_argument("--burst", type=int, default=64 << 10)
    ap.add_argument("--window", type=int, default=1 << 20)
    args = ap.parse_args()
    proxy = Proxy(args)
    ports = {}
    servers = []
    for name in proxy.forwards:
        ports[name], s = await listen_both(lambda r, w, n=name: proxy.handle(n, r, w))
        servers += s
    control = await asyncio.start_server(proxy.control, "127.0.0.1", 0)
    servers.append(control)
    ports["_control"] = control.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        json.dump(ports, f)
    os.replace(args.port_file + ".tmp", args.port_file)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()
    for t in list(proxy.tasks):
        t.cancel()
    await asyncio.gather(*proxy.tasks, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
