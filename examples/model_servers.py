"""The detector's model and the two loopback servers it is fetched from, as the
cloud backend and its storage would serve it.

The "model" is a small .tar.xz archive holding one directory with an XML
description of the shape classes and their thresholds and a binary file of
the classes' colours, laid out as an OpenVINO model is (.xml beside .bin), so
that the kit recognises its type. The model-URL service answers
GET /api/v1/models/<key>/download-url, for a known key and the device token
in the "x-device-token: Bearer <token>" header, with {"url": <signed link>};
the storage server serves the archive only for a link whose signature holds.
Both count the requests they answered, for the runner's summary.
"""
import hashlib
import hmac
import io
import json
import secrets
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MODEL_KEY = "shape-detector-v1"
MODEL_NAME = "shape-detector"

# Class, BGR colour, colour tolerance, smallest area in pixels.
CLASSES = [("circle", (0, 140, 255), 40, 900), ("square", (230, 120, 20), 40, 900),
           ("triangle", (60, 200, 60), 40, 900)]
SCORE_THRESHOLD = 0.5
IOU_THRESHOLD = 0.45


def model_archive():
    """The model as .tar.xz bytes: <MODEL_NAME>/shapes.xml and <MODEL_NAME>/shapes.bin."""
    classes = "".join(f'    <class id="{i}" name="{name}" tolerance="{tol}" min_area="{area}"/>\n'
                      for i, (name, _, tol, area) in enumerate(CLASSES))
    xml = (f'<?xml version="1.0"?>\n<net name="{MODEL_NAME}" version="1">\n'
           f'  <thresholds score="{SCORE_THRESHOLD}" iou="{IOU_THRESHOLD}"/>\n  <classes>\n{classes}  </classes>\n'
           '</net>\n').encode()
    colours = bytes(channel for _, colour, _, _ in CLASSES for channel in colour)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:xz") as tar:
        for name, body in (("shapes.xml", xml), ("shapes.bin", colours)):
            info = tarfile.TarInfo(f"{MODEL_NAME}/{name}")
            info.size, info.mtime, info.mode = len(body), int(time.time()), 0o644
            tar.addfile(info, io.BytesIO(body))
    return buffer.getvalue()


class _Quiet(BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def reply(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ModelServers:
    """The model-URL service and the storage server on two free loopback ports, each on its own thread."""

    def __init__(self, host="127.0.0.1"):
        self.token = secrets.token_hex(16)
        self._secret = secrets.token_bytes(32)
        self.archive = model_archive()
        self.counts = {"url_ok": 0, "url_refused": 0, "archive_ok": 0, "archive_refused": 0}
        servers = self

        class Storage(_Quiet):
            def do_GET(self):
                parts = urlsplit(self.path)
                query = parse_qs(parts.query)
                expires = query.get("expires", ["0"])[0]
                if (parts.path != f"/models/{MODEL_NAME}.tar.xz" or not expires.isdigit()
                        or int(expires) < time.time()
                        or not hmac.compare_digest(query.get("sig", [""])[0], servers.sign(parts.path, expires))):
                    servers.counts["archive_refused"] += 1
                    return self.reply(403, b"forbidden", "text/plain")
                servers.counts["archive_ok"] += 1
                self.reply(200, servers.archive, "application/x-xz")

        class ModelUrl(_Quiet):
            def do_GET(self):
                path = urlsplit(self.path).path
                given = self.headers.get("x-device-token", "")
                if not hmac.compare_digest(given.encode(), f"Bearer {servers.token}".encode()):
                    servers.counts["url_refused"] += 1
                    return self.reply(401, b'{"error":"unknown device"}')
                if path != f"/api/v1/models/{MODEL_KEY}/download-url":
                    servers.counts["url_refused"] += 1
                    return self.reply(404, b'{"error":"unknown model"}')
                servers.counts["url_ok"] += 1
                self.reply(200, json.dumps({"url": servers.signed_link()}).encode())

        self.storage = ThreadingHTTPServer((host, 0), Storage)
        self.model_url = ThreadingHTTPServer((host, 0), ModelUrl)
        self.host = host
        self._threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
                         for s in (self.storage, self.model_url)]
        for thread in self._threads:
            thread.start()

    @property
    def server_host(self):
        """What SERVER_HOST is set to, so that the kit's model-URL template points at this service."""
        return f"http://{self.host}:{self.model_url.server_address[1]}"

    def sign(self, path, expires):
        return hmac.new(self._secret, f"{path}?{expires}".encode(), hashlib.sha256).hexdigest()

    def signed_link(self, valid_for=300):
        path = f"/models/{MODEL_NAME}.tar.xz"
        expires = str(int(time.time()) + valid_for)
        port = self.storage.server_address[1]
        return f"http://{self.host}:{port}{path}?expires={expires}&sig={self.sign(path, expires)}"

    def close(self):
        for server in (self.storage, self.model_url):
            server.shutdown()
            server.server_close()
