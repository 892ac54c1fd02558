# -*- coding: utf-8 -*-
"""A slow link on loopback: a TCP proxy on 127.0.0.1 in front of a unix
socket (the test MariaDB's) or a TCP port (the calendar stand-in's),
holding each chunk that passes, in either direction, for half the round
trip asked for. A new connection costs its round trip as well, as TCP's
handshake does on a real link: nothing passes it, either way, until a round
trip after it was accepted.

Each direction has its own queue and writer thread: a chunk is stamped when
it is read and sent at stamp + delay, so the delay adds latency but does not
limit throughput (a large INSERT streams through in one delay, not one per
chunk). It also counts exchanges: a burst of client bytes after the server
has answered is one request, so over an open connection the count is the
statements (round trips) the client sent.

The proxy is a child process (its own interpreter, so that its threads
do not share a lock with what is measured), driven over its stdin:

    delay SECONDS    each direction holds chunks read from now on this long
    count            answers "EXCHANGES BYTES_UP BYTES_DOWN" (totals so far)

It answers "ok" to a delay, and ends when its stdin closes, which is when
the process that started it ends. The benchmarks use the class DelayProxy:

    proxy = DelayProxy(db.socket)          # or DelayProxy(("127.0.0.1", api.port))
    proxy.set_round_trip(0.010)
    MySQLdb.connect(host="127.0.0.1", port=proxy.port, ...)
    proxy.stop()

Runs on Python 2.7 and 3.
"""
from __future__ import print_function

import atexit
import collections
import os
import signal
import socket
import subprocess
import sys
import threading
import time

try:
    import queue
except ImportError:  # 2.7
    import Queue as queue

now = getattr(time, "monotonic", time.time)
CHUNK = 65536


# ---- the proxy (the child) --------------------------------------------------

class Counts(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.exchanges = self.up = self.down = 0


class Direction(object):
    """One way through a connection: a reader that stamps chunks, and a
    writer that releases them when due. While the delay is 0 and nothing
    is queued, the reader sends a chunk itself, so a link without delay
    costs no thread hand-off."""

    def __init__(self, link, source, target, upward):
        self.link, self.source, self.target, self.upward = link, source, target, upward
        self.queue = queue.Queue()
        self.lock = threading.Lock()
        self.queued = 0

    def start(self):
        for run in (self.read, self.write):
            thread = threading.Thread(target=run)
            thread.daemon = True
            thread.start()

    def read(self):
        counts = self.link.counts
        while True:
            try:
                data = self.source.recv(CHUNK)
            except socket.error:
                data = b""
            # Nothing leaves before the connection's own round trip is over.
            stamp = max(now(), self.link.ready)
            if data:
                with counts.lock:
                    if self.upward:
                        if self.link.last != "up":
                            counts.exchanges += 1
                        counts.up += len(data)
                    else:
                        counts.down += len(data)
                    self.link.last = "up" if self.upward else "down"
            delay = self.link.delay[0]
            with self.lock:
                direct = delay <= 0 and self.queued == 0 and stamp <= now()
                if not direct:
                    self.queued += 1
            if direct:
                if not (data and self.send(data)):
                    self.finish()
                    return
                continue
            self.queue.put((stamp + delay, data))
            if not data:
                return

    def write(self):
        # sleep() wakes late by a fairly steady amount (a few tenths of a
        # millisecond on a busy machine): asked for that much less, chunks
        # leave on time on average.
        late = 0.0
        while True:
            due, data = self.queue.get()
            wait = due - now()
            if wait > 0:
                asked = max(0.0, wait - late)
                began = now()
                time.sleep(asked)
                late += 0.2 * ((now() - began - asked) - late)
            sent = bool(data) and self.send(data)
            with self.lock:
                self.queued -= 1
            if not sent:
                self.finish()
                return

    def send(self, data):
        try:
            self.target.sendall(data)
            return True
        except socket.error:
            return False

    def finish(self):
        """This direction is over: the target hears the end of it; the
        link closes once both directions are over."""
        try:
            self.target.shutdown(socket.SHUT_WR)
        except socket.error:
            pass
        self.link.direction_done()


class Link(object):
    def __init__(self, client, server, delay, counts):
        self.client, self.server, self.delay, self.counts = client, server, delay, counts
        # The handshake's round trip: twice the delay each way.
        self.ready = now() + 2 * delay[0]
        self.last = None
        self.open_directions = 2
        self.lock = threading.Lock()
        self.up = Direction(self, client, server, True)
        self.down = Direction(self, server, client, False)

    def start(self):
        self.up.start()
        self.down.start()

    def direction_done(self):
        with self.lock:
            self.open_directions -= 1
            if self.open_directions:
                return
        self.close()

    def close(self):
        for sock in (self.client, self.server):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except socket.error:
                pass
            sock.close()


def connect_to(target):
    """A new connection to target: HOST:PORT over TCP, else a unix socket."""
    host, _, port = target.rpartition(":")
    if host and port.isdigit():
        server = socket.create_connection((host, int(port)))
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return server
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        server.connect(target)
    except socket.error:
        server.close()
        raise
    return server


def serve(target):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    delay = [0.0]  # seconds each way, read by every reader
    counts = Counts()
    links = collections.deque()

    def accept():
        while True:
            try:
                client, _ = listener.accept()
            except socket.error:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                server = connect_to(target)
            except socket.error:
                client.close()
                continue
            link = Link(client, server, delay, counts)
            links.append(link)
            link.start()

    thread = threading.Thread(target=accept)
    thread.daemon = True
    thread.start()
    out = sys.stdout
    out.write("port %d\n" % listener.getsockname()[1])
    out.flush()
    for line in iter(sys.stdin.readline, ""):
        words = line.split()
        if words[:1] == ["delay"] and len(words) == 2:
            delay[0] = max(0.0, float(words[1]))
            out.write("ok\n")
        elif words == ["count"]:
            with counts.lock:
                out.write("%d %d %d\n" % (counts.exchanges, counts.up, counts.down))
        else:
            out.write("error: %r\n" % line)
        out.flush()
    listener.close()
    for link in links:
        link.close()


# ---- the side that starts it ------------------------------------------------

def _die_with_parent():
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class DelayProxy(object):
    """The proxy as a child of this process, in front of target, a unix
    socket's path or a (host, port) pair; .port is where it listens on
    127.0.0.1."""

    def __init__(self, target):
        if isinstance(target, tuple):
            target = "%s:%d" % target
        self.proc = subprocess.Popen(
            [sys.executable, "-u", os.path.abspath(__file__), target],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True,
            preexec_fn=_die_with_parent)
        atexit.register(self.stop)
        words = self._answer().split()
        if words[:1] != ["port"]:
            raise RuntimeError("the delay proxy did not start: %r" % words)
        self.port = int(words[1])

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the delay proxy ended")
        return line.decode("ascii").strip()

    def _ask(self, command):
        self.proc.stdin.write((command + "\n").encode("ascii"))
        self.proc.stdin.flush()
        return self._answer()

    def set_round_trip(self, seconds):
        """Each direction delayed by half of seconds, for chunks read from now on."""
        if self._ask("delay %r" % (seconds / 2.0)) != "ok":
            raise RuntimeError("the delay proxy refused the delay")

    def counts(self):
        """(exchanges, bytes up, bytes down) since the proxy started."""
        return tuple(int(w) for w in self._ask("count").split())

    def exchanges(self):
        return self.counts()[0]

    def stop(self):
        """Close its stdin and wait for it (a kill after 5 s); safe to call twice."""
        proc, self.proc = self.proc, None
        if proc is None:
            return
        try:
            proc.stdin.close()
        except (IOError, OSError):
            pass
        deadline = time.time() + 5
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: delay_proxy.py UNIX_SOCKET|HOST:PORT  (then commands on stdin)")
    serve(sys.argv[1])
