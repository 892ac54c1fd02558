"""Local HTTPS stand-in for the calendar service, for tests and the main job.

Run by /usr/bin/python3 (standard library only):

    standin.py --cert CERT --key KEY --ready FILE

It serves GET /apiv1/finance/macrodatas?start=S&end=E over HTTPS on
127.0.0.1 and a plain-HTTP control API on another 127.0.0.1 port, and writes
{"port": ..., "control_port": ...} to FILE once both listen.

Control API (JSON bodies):
    POST /reply     behaviour for every later API request (replaces the last)
    POST /script    {"query": Q, "replies": [behaviour, ...]}: the requests
                    for query string Q take these in turn, then the above
    POST /release   let the replies held by "hold" go
    POST /certificate {"cert": PATH, "key": PATH}: what later connections'
                    handshakes present (until the next reset)
    POST /reset     default behaviour, no scripts, held replies let go,
                    empty request log, no TLS handshakes counted, the
                    certificate of the start
    GET  /requests  the API requests received since the last reset, each
                    with the number of its connection (and "dropped": true
                    for one a kept connection read and left unanswered)
    GET  /counts    {"handshakes": the TLS handshakes completed since the
                    last reset}

Replies close their connection (Connection: close) unless told to keep it.
    POST /stop      exit
"""
import argparse
import base64
import itertools
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calendar_events  # noqa: E402
import standin_behaviours  # noqa: E402

INT_RE = re.compile(r"-?[0-9]+\Z")
NO_BODY_STATUSES = {204, 304}
STALL_SECONDS = 3600


class State(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.behaviour = {}
        self.scripts = {}
        self.log = []
        self.stopping = threading.Event()
        self.released = threading.Event()
        self.handshakes = 0
        self.connections = itertools.count(1)
        # The context of later handshakes; None for the one of the start.
        self.context = None

    def reset(self):
        with self.lock:
            self.behaviour = {}
            self.scripts = {}
            self.log = []
            self.handshakes = 0
            self.context = None
            self.release()

    def release(self):
        # Held replies wait on the event they found; later ones on a new one.
        self.released.set()
        self.released = threading.Event()

    def behaviour_for(self, query):
        """The scripted behaviour of a request for query, else the default."""
        script = self.scripts.get(query)
        if script:
            return dict(script.pop(0))
        return dict(self.behaviour)


STATE = State()


def parse_window(query):
    """(start, end) from the query string, or None when it is malformed."""
    try:
        params = parse_qs(query, keep_blank_values=True, strict_parsing=True)
    except ValueError:
        return None
    values = []
    for name in calendar_events.WINDOW_KEYS:
        got = params.get(name)
        if not got or len(got) != 1 or not INT_RE.match(got[0]):
            return None
        values.append(int(got[0]))
    return tuple(values)


def generated_body(behaviour, start, end):
    items = behaviour.get("items")
    if items is None:
        count = {"count": behaviour["count"]} if "count" in behaviour else {}
        items = calendar_events.events_for(start, end, **count)
    doc = calendar_events.envelope(items)
    for key, value in (behaviour.get("envelope") or {}).items():
        if value is None:
            doc.pop(key, None)
        else:
            doc[key] = value
    return json.dumps(doc, ensure_ascii=False).encode("utf-8")


class ApiHandler(BaseHTTPRequestHandler):
    server_version = "calendar-standin/1"
    timeout = 60
    # What ends a kept connection at its next request: None, "drop" or "reset".
    kept_end = None

    def log_message(self, *args):
        pass

    def _record(self, dropped=False):
        path, _, query = self.path.partition("?")
        entry = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "connection": getattr(self.connection, "standin_number", None),
        }
        if dropped:
            entry["dropped"] = True
        with STATE.lock:
            STATE.log.append(entry)
            behaviour = {}
            if self.command == "GET" and not dropped:
                behaviour = STATE.behaviour_for(query)
            released = STATE.released
        return path, query, behaviour, released

    def _end_kept(self):
        """The request that a kept connection was told to meet unanswered:
        logged, then the connection closed or reset. True when it was one."""
        end = self.kept_end
        if end is None:
            return False
        self._record(dropped=True)
        if end == "reset":
            self._reset()
        self.close_connection = True
        return True

    def _keeps(self, behaviour):
        """Whether this reply leaves its connection open: asked for, and
        an HTTP/1.1 request that did not ask for a close."""
        asked = behaviour.get("keep_alive") or "kept_then" in behaviour
        closing = (self.headers.get("Connection") or "").lower() == "close"
        return bool(asked) and self.request_version == "HTTP/1.1" and not closing

    def _reset(self):
        # Closed with no linger: the client reads a reset, not an end.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def _send(self, status, body, behaviour, content_type="application/json"):
        keep = self._keeps(behaviour)
        self.protocol_version = "HTTP/1.1" if keep else "HTTP/1.0"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (behaviour.get("headers") or {}).items():
            self.send_header(name, value)
        if status not in NO_BODY_STATUSES:
            self.send_header("Content-Length", str(len(body)))
        if not keep:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = not keep
        then = behaviour.get("kept_then") if keep else None
        if then == "close":
            self.close_connection = True
        elif then is not None:
            self.kept_end = then
        if status in NO_BODY_STATUSES or self.command == "HEAD":
            self.wfile.flush()
            return
        if behaviour.get("trickle"):
            return self._trickle(body, *behaviour["trickle"])
        cut = behaviour.get("stall_after")
        if cut is None:
            cut = behaviour.get("close_after")
        if cut is None:
            self.wfile.write(body)
            self.wfile.flush()
            return
        # A body cut short ends its connection, kept or not.
        self.close_connection = True
        self.wfile.write(body[:cut])
        self.wfile.flush()
        if behaviour.get("stall_after") is not None:
            # Keep the connection open and silent; the client's timeout
            # has to end it.
            STATE.stopping.wait(STALL_SECONDS)

    def _trickle(self, body, size, pause):
        # The body a few bytes at a time, each piece well inside a client's
        # per-read timeout.
        for start in range(0, len(body), size):
            if start and STATE.stopping.wait(pause):
                return
            self.wfile.write(body[start:start + size])
            self.wfile.flush()

    def do_GET(self):
        if self._end_kept():
            return
        path, query, behaviour, released = self._record()
        if behaviour.get("hold"):
            while not (released.wait(0.05) or STATE.stopping.is_set()):
                pass
        delay = behaviour.get("delay")
        if delay:
            STATE.stopping.wait(delay)
        if behaviour.get("reset"):
            return self._reset()
        if path != calendar_events.API_PATH:
            return self._send(404, b'{"code": 40400, "message": "Not Found"}', behaviour)
        window = parse_window(query)
        if window is None:
            return self._send(400, b'{"code": 40000, "message": "Bad Request"}', behaviour)
        if "body" in behaviour:
            body = base64.b64decode(behaviour["body"])
        else:
            body = generated_body(behaviour, *window)
        self._send(behaviour.get("status", 200), body, behaviour)

    def _not_allowed(self):
        if self._end_kept():
            return
        self._record()
        self._send(405, b'{"code": 40500, "message": "Method Not Allowed"}', {})

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _not_allowed


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        self.context = context
        ThreadingHTTPServer.__init__(self, address, ApiHandler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # A kept connection's reply is two writes (head, body): without this
        # the body's tail waits for the client's delayed ACK of the head.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with STATE.lock:
            context = STATE.context or self.context
            number = next(STATE.connections)
        # The handshake runs in the connection's own thread, so a client
        # that never completes it cannot hold up the others.
        request = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        request.standin_number = number
        return request, addr

    def finish_request(self, request, client_address):
        request.settimeout(ApiHandler.timeout)
        try:
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return
        with STATE.lock:
            STATE.handshakes += 1
        ThreadingHTTPServer.finish_request(self, request, client_address)

    def handle_error(self, request, client_address):
        # Clients that time out or hang up mid-reply are what the tests do.
        if not isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
            ThreadingHTTPServer.handle_error(self, request, client_address)


class ControlHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _reply(self, status, doc):
        body = json.dumps(doc).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b"{}"
        return json.loads(raw.decode("utf-8"))

    def do_GET(self):
        if self.path == "/requests":
            with STATE.lock:
                log = list(STATE.log)
            return self._reply(200, log)
        if self.path == "/counts":
            with STATE.lock:
                counts = {"handshakes": STATE.handshakes}
            return self._reply(200, counts)
        self._reply(404, {"error": "no such control"})

    def _script(self):
        try:
            doc = self._read_json()
        except ValueError as exc:
            return self._reply(400, {"error": "bad JSON: %s" % exc})
        replies = doc.get("replies") if isinstance(doc, dict) else None
        if not isinstance(replies, list) or not isinstance(doc.get("query"), str):
            return self._reply(400, {"error": "a script is {query: text, replies: [...]}"})
        for behaviour in replies:
            problem = standin_behaviours.problem(behaviour)
            if problem:
                return self._reply(400, {"error": problem})
        with STATE.lock:
            STATE.scripts[doc["query"]] = list(replies)
        return self._reply(200, {"ok": True})

    def _certificate(self):
        try:
            doc = self._read_json()
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(doc["cert"], doc["key"])
        except (ValueError, KeyError, TypeError, OSError, ssl.SSLError) as exc:
            return self._reply(400, {"error": "a certificate is {cert: path, key: path}: %s"
                                     % exc})
        with STATE.lock:
            STATE.context = context
        return self._reply(200, {"ok": True})

    def do_POST(self):
        if self.path == "/certificate":
            return self._certificate()
        if self.path == "/reply":
            try:
                behaviour = self._read_json()
            except ValueError as exc:
                return self._reply(400, {"error": "bad JSON: %s" % exc})
            problem = standin_behaviours.problem(behaviour)
            if problem:
                return self._reply(400, {"error": problem})
            with STATE.lock:
                STATE.behaviour = behaviour
            return self._reply(200, {"ok": True})
        if self.path == "/script":
            return self._script()
        if self.path == "/release":
            with STATE.lock:
                STATE.release()
            return self._reply(200, {"ok": True})
        if self.path == "/reset":
            STATE.reset()
            return self._reply(200, {"ok": True})
        if self.path == "/stop":
            self._reply(200, {"ok": True})
            STATE.stopping.set()
            return
        self._reply(404, {"error": "no such control"})


def write_ready(path, doc):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f)
    os.rename(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    api = ApiServer(("127.0.0.1", 0), context)
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    for server in (api, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    write_ready(args.ready, {"port": api.server_address[1],
                             "control_port": control.server_address[1],
                             "pid": os.getpid()})
    STATE.stopping.wait()
    # Stalled connections are daemon threads; leaving main ends them.
    time.sleep(0.05)


if __name__ == "__main__":
    main()
