"""Model download: link resolution with the device token, safe extraction of the
archive, and telling the model's framework from its files."""
import http.server
import io
import json
import logging
import os
import pathlib
import socket
import stat
import sys
import tarfile
import threading
from types import SimpleNamespace
from urllib.parse import urlsplit

import magic
import pytest
import requests

from mirn_sdk.constants import MODEL_TYPE
from mirn_sdk.model import fetch

TOKEN = "quiet-river-fox"


def model_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "MODEL"]


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-exchange (as the kit does with a download it gives up) is not the server's error.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class LoopbackServer:
    """An HTTP server on loopback that records every request and answers with
    what the test set last (status, body, content type), or with `handle` when set."""

    def __init__(self):
        self.status, self.body, self.content_type = 200, b"{}", "application/json"
        self.handle = None
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                owner.requests.append(SimpleNamespace(path=self.path, query=urlsplit(self.path).query,
                                                      headers=dict(self.headers)))
                if owner.handle:
                    return owner.handle(self)
                self.send_response(owner.status)
                self.send_header("Content-Type", owner.content_type)
                self.send_header("Content-Length", str(len(owner.body)))
                self.end_headers()
                self.wfile.write(owner.body)

            def log_message(self, *args):
                pass

        self.httpd = QuietServer(("127.0.0.1", 0), Handler)
        self.host, self.port = self.httpd.server_address
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def reply(self, body, status=200, content_type="application/json"):
        self.status, self.content_type = status, content_type
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def service():
    server = LoopbackServer()
    yield server
    server.close()


@pytest.fixture
def token_file(tmp_path, monkeypatch):
    path = tmp_path / "device_token"
    path.write_text(TOKEN + "\n", encoding="utf-8")
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(path))
    return path


@pytest.fixture
def backend(service, token_file, monkeypatch):
    """The model-URL service on loopback with a token file in place."""
    monkeypatch.setattr(fetch, "MODEL_URL", service.url + "/model-url?key=<MODEL_KEY>")
    return service


def refused_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


# The module as it loads


def test_module_binds_its_names_in_order():
    names = [n for n in vars(fetch) if not n.startswith("__")]
    assert names == ["os", "time", "shutil", "requests", "tarfile", "json", "magic", "Optional", "urlparse",
                     "quote", "get_logger", "MODEL_TYPE", "TOKEN_FILE", "BASE_MODEL_DIR", "MODEL_URL", "logger",
                     "fm", "DOWNLOAD_MODEL_TIMEOUT", "get_device_token", "get_model_url", "download_detection_model",
                     "check_model_type", "_safe_extract", "download_file", "download_url"]
    assert fetch.requests is requests and fetch.tarfile is tarfile and fetch.magic is magic
    assert fetch.logger.name == "MODEL" and fetch.DOWNLOAD_MODEL_TIMEOUT == 300
    assert isinstance(fetch.fm, magic.Magic)
    assert fetch.MODEL_TYPE is MODEL_TYPE
    assert fetch.get_model_url.__module__ == "mirn_sdk.model.fetch"


def test_libmagic_describes_rather_than_naming_a_mime_type(tmp_path):
    archive = tmp_path / "m.tar.xz"
    with tarfile.open(archive, "w:xz") as tar:
        tar.addfile(tarfile.TarInfo("m"), None)
    (tmp_path / "empty").write_bytes(b"")
    assert "XZ compressed data" in fetch.fm.from_file(str(archive))
    assert fetch.fm.from_file(str(tmp_path / "empty")) == "empty"


# The device token


@pytest.mark.parametrize("content, token", [
    (b"quiet-river-fox\n", "quiet-river-fox"),
    (b"abc\n", "abc"),
    (b"one\r\ntwo\n", "onetwo"),
    (b"a\rb\nc", "abc"),
    (b"", ""),
    (b"\r\n\n\r", ""),
    ("\ufeff tab\tbed \n".encode("utf-8"), "\ufeff tab\tbed "),
])
def test_token_is_the_file_without_its_line_ends(tmp_path, monkeypatch, caplog, content, token):
    path = tmp_path / "token"
    path.write_bytes(content)
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(path))
    assert fetch.get_device_token() == token
    assert model_lines(caplog) == []


@pytest.mark.parametrize("where", ["missing", "missing-dir/token"])
def test_missing_token_file(tmp_path, monkeypatch, caplog, where):
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(tmp_path / where))
    assert fetch.get_device_token() is None
    assert model_lines(caplog) == [("WARNING", f"Token file not found at {tmp_path / where}")]


def python_error(action):
    try:
        action()
    except Exception as e:  # the text the interpreter gives, to compare with
        return str(e)


@pytest.mark.parametrize("make", ["not-utf8", "directory", "not-a-path"])
def test_unreadable_token_file(tmp_path, monkeypatch, caplog, make):
    if make == "not-utf8":
        target = tmp_path / "token"
        target.write_bytes(b"ab\xff\xfe\n")
        target = str(target)
    elif make == "directory":
        target = str(tmp_path)
    else:
        target = 3.5
    monkeypatch.setattr(fetch, "TOKEN_FILE", target)
    def read():
        with open(target, encoding="utf-8") as f:
            return f.read()

    expected = python_error(read)
    assert fetch.get_device_token() is None
    assert model_lines(caplog) == [("WARNING", "Failed to read device token: " + expected)]


# Model link resolution


@pytest.mark.parametrize("model_id, logged", [
    ("https://storage.example/models/det.tar.xz?X-Signature=abc&Expires=9",
     "https://storage.example/models/det.tar.xz"),
    ("http://storage.example/det.tar.xz", "http://storage.example/det.tar.xz"),
    ("httpfoo", "httpfoo"),
    ("https://reader:pass-word@storage.example/det.tar.xz?sig=1", "https://storage.example/det.tar.xz"),
])
def test_direct_link_is_returned_unchanged_without_token_or_request(service, tmp_path, monkeypatch, caplog, model_id,
                                                                    logged):
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(tmp_path / "missing"))
    monkeypatch.setattr(fetch, "MODEL_URL", service.url + "/model-url?key=<MODEL_KEY>")
    assert fetch.get_model_url(model_id) == model_id
    assert service.requests == []
    assert model_lines(caplog) == [("INFO", "Get the download url from model_id:" + logged)]


def test_model_key_is_exchanged_for_the_signed_link(backend, tmp_path, caplog):
    (tmp_path / "device_token").write_text("sevenab", encoding="utf-8")
    link = "https://storage.example/models/det.tar.xz?X-Signature=s1g"
    backend.reply({"url": link, "expires": 60})
    assert fetch.get_model_url("test-key") == link
    [request] = backend.requests
    assert request.path == "/model-url?key=test-key"
    assert request.headers["x-device-token"] == "Bearer sevenab"
    assert model_lines(caplog) == [("INFO", "Get the download url from model_id:test-key")]


def test_upper_case_http_is_a_model_key(backend):
    backend.reply({"url": "https://s/x.tar.xz"})
    assert fetch.get_model_url("HTTP-model") == "https://s/x.tar.xz"
    assert backend.requests[0].query == "key=HTTP-model"


def test_empty_token_still_asks(backend, token_file, caplog):
    token_file.write_bytes(b"\n")
    backend.reply({"url": "https://s/x.tar.xz"})
    seen = []

    def raw_header(handler):  # the header as sent, before any parsing trims it
        seen.append(handler.headers.get_all("x-device-token"))
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(backend.body)))
        handler.end_headers()
        handler.wfile.write(backend.body)

    backend.handle = raw_header
    assert fetch.get_model_url("k") == "https://s/x.tar.xz"
    assert seen[0][0].rstrip() == "Bearer"
    assert "No device token available, cannot fetch model URL" not in [m for _, m in model_lines(caplog)]


@pytest.mark.parametrize("template, key, path", [
    ("/model-url?key=<MODEL_KEY>&again=<MODEL_KEY>", "k1", "/model-url?key=k1&again=k1"),
    ("/fixed", "k1", "/fixed"),
    ("/models/<MODEL_KEY>/download-url", "k1", "/models/k1/download-url"),
    # Escaped, so that a key cannot add parameters, cut the query or change the path.
    ("/model-url?key=<MODEL_KEY>", "a&b#c?d/e f", "/model-url?key=a%26b%23c%3Fd%2Fe%20f"),
    ("/models/<MODEL_KEY>/download-url", "../admin", "/models/..%2Fadmin/download-url"),
    ("/model-url?key=<MODEL_KEY>", "mödel", "/model-url?key=m%C3%B6del"),
])
def test_key_goes_into_the_template_escaped(backend, monkeypatch, template, key, path):
    monkeypatch.setattr(fetch, "MODEL_URL", backend.url + template)
    backend.reply({"url": "https://s/x.tar.xz"})
    assert fetch.get_model_url(key) == "https://s/x.tar.xz"
    assert [r.path for r in backend.requests] == [path]


def test_missing_token_makes_no_request(service, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(tmp_path / "missing"))
    monkeypatch.setattr(fetch, "MODEL_URL", service.url + "/model-url?key=<MODEL_KEY>")
    assert fetch.get_model_url("some-model-key") is None
    assert service.requests == []
    assert model_lines(caplog) == [
        ("INFO", "Get the download url from model_id:some-model-key"),
        ("WARNING", f"Token file not found at {tmp_path / 'missing'}"),
        ("WARNING", "No device token available, cannot fetch model URL"),
    ]


@pytest.mark.parametrize("status", [403, 201, 500])
def test_status_other_than_200_fails(backend, caplog, status):
    backend.reply(b"", status=status)
    assert fetch.get_model_url("bad") is None
    assert backend.requests[0].query == "key=bad"
    assert model_lines(caplog)[1:] == [("WARNING", f"failed to get the model url with status. {status}")]


def json_error(text):
    return python_error(lambda: json.loads(text))


@pytest.mark.parametrize("body, error", [
    (b'{"link": "x"}', "'url'"),
    (b"not json", json_error("not json")),
    (b'{"url": 5}', "Expected str, got int"),
    (b'{"url": ["https://s/x"]}', "Expected str, got list"),
    (b'["url"]', "list indices must be integers or slices, not str"),
    (b'{"url": "\xff"}', python_error(lambda: b'{"url": "\xff"}'.decode("utf-8"))),
])
def test_bad_reply_body_fails(backend, caplog, body, error):
    backend.reply(body)
    assert fetch.get_model_url("k") is None
    assert model_lines(caplog) == [("INFO", "Get the download url from model_id:k"),
                                   ("WARNING", "failed to get the model url " + error)]


def test_null_url_gives_none_without_warning(backend, caplog):
    backend.reply({"url": None})
    assert fetch.get_model_url("k") is None
    assert model_lines(caplog) == [("INFO", "Get the download url from model_id:k")]


def test_body_is_utf8_whatever_the_reply_declares(backend):
    link = "https://storage.example/modèle.tar.xz"
    backend.reply(json.dumps({"url": link}, ensure_ascii=False).encode("utf-8"),
                  content_type="application/json; charset=iso-8859-1")
    assert fetch.get_model_url("k") == link


def test_request_shape_and_timeout_text(monkeypatch, token_file, caplog):
    """One GET with the header and a timeout of 30 s; a timeout is a logged failure."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)  # accepts the connection, never answers
    calls = []

    class Recorder:
        def get(self, *args, **kwargs):
            calls.append((args, dict(kwargs)))
            return requests.get(*args, **{**kwargs, "timeout": 0.2})

    monkeypatch.setattr(fetch, "requests", Recorder())
    monkeypatch.setattr(fetch, "MODEL_URL", "http://127.0.0.1:%d/model-url?key=<MODEL_KEY>" % silent.getsockname()[1])
    try:
        assert fetch.get_model_url("k") is None
    finally:
        silent.close()
    assert calls == [((fetch.MODEL_URL.replace("<MODEL_KEY>", "k"),),
                      {"headers": {"x-device-token": "Bearer " + TOKEN}, "timeout": 30})]
    level, message = model_lines(caplog)[-1]
    assert level == "WARNING" and message.startswith("failed to get the model url ") and "timed out" in message


def test_module_attributes_are_read_at_every_call(backend, tmp_path, monkeypatch):
    backend.reply({"url": "https://s/x.tar.xz"})
    other = tmp_path / "other_token"
    other.write_text("second", encoding="utf-8")
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(other))
    monkeypatch.setattr(fetch, "MODEL_URL", backend.url + "/v2/<MODEL_KEY>")
    assert fetch.get_model_url("k") == "https://s/x.tar.xz"
    assert (backend.requests[0].path, backend.requests[0].headers["x-device-token"]) == ("/v2/k", "Bearer second")
    monkeypatch.setattr(fetch, "get_device_token", lambda: None)
    assert fetch.get_model_url("k") is None and len(backend.requests) == 1


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (5, "int"), (b"k", "bytes")])
def test_model_id_must_be_text(caplog, bad, got):
    with pytest.raises(TypeError) as e:
        fetch.get_model_url(bad)
    assert str(e.value) == f"Argument 'model_id' has incorrect type (expected str, got {got})"
    assert model_lines(caplog) == []


def test_get_model_url_by_keyword(backend):
    backend.reply({"url": "https://s/x.tar.xz"})
    assert fetch.get_model_url(model_id="k") == "https://s/x.tar.xz"


def test_no_log_line_carries_the_token_or_a_query(backend, monkeypatch, caplog):
    secret_token = "tok-SECRET-4711"
    secret_query = "X-Signature=QUERY-SECRET"
    # A key carrying a query, against a service that is not there: the client's error repeats the URL.
    monkeypatch.setattr(fetch, "MODEL_URL", refused_url() + "/model-url?key=<MODEL_KEY>")
    monkeypatch.setattr(fetch, "get_device_token", lambda: secret_token)
    assert fetch.get_model_url(f"key with blank?{secret_query}&n=ü") is None
    # A token the HTTP client refuses as a header value: its error repeats the value.
    monkeypatch.setattr(fetch, "get_device_token", lambda: secret_token + "\r\nx")
    assert fetch.get_model_url("k") is None
    # A direct link with its signature.
    link = f"https://storage.example/m.tar.xz?{secret_query}"
    assert fetch.get_model_url(link) == link
    lines = [m for _, m in model_lines(caplog)]
    assert len(lines) == 5 and any("Max retries exceeded" in m for m in lines)
    assert any("header" in m for m in lines)
    for line in lines:
        for secret in (secret_token, "SECRET", "QUERY", "X-Signature", "%3FX-Signature"):
            assert secret not in line


# Safe archive extraction


def add(tar, name, kind=tarfile.REGTYPE, data=b"", linkname="", mode=0o644, **attrs):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = kind, mode, linkname
    for key, value in attrs.items():
        setattr(info, key, value)
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        tar.addfile(info)


def archive(tmp_path, *members):
    """An xz archive built from (name, keyword arguments of add) and opened for reading."""
    path = tmp_path / "model.tar.xz"
    with tarfile.open(path, "w:xz") as tar:
        for name, kwargs in members:
            add(tar, name, **kwargs)
    return tarfile.open(path, "r:xz")


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def out(tmp_path):
    target = tmp_path / "box" / "out"
    target.mkdir(parents=True)
    return target


def test_members_are_extracted(tmp_path, out):
    with archive(tmp_path, ("data.txt", {"data": b"hello"}), ("subdir/nested.txt", {"data": b"nested content"}),
                 ("./model/weights.bin", {"data": b"w"}), ("model/../labels.txt", {"data": b"l"}),
                 ("model/current", {"kind": tarfile.SYMTYPE, "linkname": "weights.bin"}),
                 ("model/same", {"kind": tarfile.LNKTYPE, "linkname": "data.txt"}),
                 ("inside", {"kind": tarfile.SYMTYPE, "linkname": str(out / "model")})) as tar:
        assert fetch._safe_extract(tar, str(out)) is None
    assert (out / "data.txt").read_text() == "hello"
    assert (out / "subdir" / "nested.txt").read_text() == "nested content"
    assert (out / "model" / "weights.bin").read_text() == "w" and (out / "labels.txt").read_text() == "l"
    assert os.readlink(out / "model" / "current") == "weights.bin"
    assert (out / "model" / "same").read_text() == "hello"
    assert (out / "inside").resolve() == out / "model"


@pytest.mark.parametrize("dest", ["out/", "out"])
def test_relative_destination_and_trailing_separator(tmp_path, monkeypatch, dest):
    monkeypatch.chdir(tmp_path)
    with archive(tmp_path, ("a/b.txt", {"data": b"x"})) as tar:
        fetch._safe_extract(tar, dest)
    assert (tmp_path / "out" / "a" / "b.txt").read_text() == "x"


@pytest.mark.parametrize("name, kwargs", [
    ("../../evil.txt", {"data": b"evil"}),
    (".", {"kind": tarfile.DIRTYPE, "mode": 0o755}),
    ("../out-old/x", {"data": b"x"}),
    ("/tmp/mirn-fetch-absolute-x", {"data": b"x"}),
    ("escape", {"kind": tarfile.SYMTYPE, "linkname": "../../etc"}),
    ("abs", {"kind": tarfile.SYMTYPE, "linkname": "/etc/passwd"}),
    ("dot", {"kind": tarfile.SYMTYPE, "linkname": "."}),
    ("hard", {"kind": tarfile.LNKTYPE, "linkname": "../other.txt"}),
    ("hardabs", {"kind": tarfile.LNKTYPE, "linkname": "/etc/passwd"}),
])
def test_member_leaving_the_destination_is_refused(tmp_path, out, name, kwargs):
    (out.parent / "other.txt").write_text("other")
    with archive(tmp_path, (name, kwargs)) as tar:
        with pytest.raises(Exception) as e:
            fetch._safe_extract(tar, str(out))
    assert type(e.value) is Exception
    assert str(e.value) == "Attempted path traversal in tar archive: " + name
    assert tree(out) == [] and tree(out.parent) == ["other.txt", "out"]
    assert not os.path.lexists("/tmp/mirn-fetch-absolute-x")


def test_members_before_a_refused_one_stay(tmp_path, out):
    with archive(tmp_path, ("a.txt", {"data": b"a"}), ("../b.txt", {"data": b"b"}), ("c.txt", {"data": b"c"})) as tar:
        with pytest.raises(Exception, match="^Attempted path traversal in tar archive: ../b.txt$"):
            fetch._safe_extract(tar, str(out))
    assert tree(out.parent) == ["out", "out/a.txt"]


@pytest.mark.parametrize("name", ["link/evil.txt", "link"])
def test_symlink_already_on_disk_is_not_followed_out(tmp_path, out, name):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    os.symlink(outside if name == "link/evil.txt" else outside / "keep.txt", out / "link")
    with archive(tmp_path, (name, {"data": b"evil"})) as tar:
        with pytest.raises(Exception, match="^Attempted path traversal in tar archive: " + name + "$"):
            fetch._safe_extract(tar, str(out))
    assert tree(outside) == ["keep.txt"] and (outside / "keep.txt").read_text() == "keep"


def test_link_planted_by_the_archive_itself_is_refused(tmp_path, out):
    """A link inside the archive that later members would write through."""
    with archive(tmp_path, ("up", {"kind": tarfile.SYMTYPE, "linkname": ".."}),
                 ("up/evil.txt", {"data": b"evil"})) as tar:
        with pytest.raises(Exception, match="^Attempted path traversal in tar archive: up$"):
            fetch._safe_extract(tar, str(out))
    assert tree(out.parent) == ["out"]


def sym(target):
    return {"kind": tarfile.SYMTYPE, "linkname": target}


def hard(target):
    return {"kind": tarfile.LNKTYPE, "linkname": target}


DEEP = "m/s1/s2/s3/s4/s5/s6"
# Two links that each lead inside the destination when written, and out of it together.
CHAIN = [(f"{DEEP}/a", sym("x/../../../../../../..")), (f"{DEEP}/x", sym("../../../../../../s1"))]
# Archives with links, each with the member that refuses it (None: all extracted).
LINK_ARCHIVES = {
    "two links": (CHAIN, f"{DEEP}/a"),
    "three links": ([("m/s1/s2/a", sym("b/../../..")), ("m/s1/s2/b", sym("c")), ("m/s1/s2/c", sym("../.."))],
                    "m/s1/s2/a"),
    "hard link to a chained link": ([CHAIN[0], ("m/h", hard(f"{DEEP}/a")), CHAIN[1]], f"{DEEP}/a"),
    # The target leads nowhere yet, so the hard link is written as a copy of the link, one level up.
    "hard link to a link": ([("m/s1/s2/a", sym("../../w")), ("m/h", hard("m/s1/s2/a")), ("m/w", {"data": b"w"})],
                            "m/h"),
    "member written through a link and up": (
        [("d1/d2/d3/l", sym("../..")), ("d1/d2/d3/l/../../evil.txt", {"data": b"evil"})], "d1/d2/d3/l/../../evil.txt"),
    "inside, relative and chained": ([
        ("m/w.bin", {"data": b"w"}), ("m/cur", sym("w.bin")), ("m/sub/up", sym("../w.bin")), ("m/c1", sym("c2")),
        ("m/c2", sym("sub/../w.bin")), ("m/sub/top", sym("..")), ("m/via", sym("sub/top/w.bin")),
        ("m/round", sym("../m/w.bin")), ("m/later", sym("not-yet.bin")), ("m/same", hard("m/c1")),
    ], None),
}


@pytest.mark.parametrize("members, refused", LINK_ARCHIVES.values(), ids=LINK_ARCHIVES.keys())
def test_links_are_judged_once_every_member_is_in_place(tmp_path, out, members, refused):
    with archive(tmp_path, *members) as tar:
        if refused is None:
            fetch._safe_extract(tar, str(out))
        else:
            with pytest.raises(Exception) as e:
                fetch._safe_extract(tar, str(out))
            assert type(e.value) is Exception
            assert str(e.value) == "Attempted path traversal in tar archive: " + refused
    assert [p for p in tree(out.parent) if not p.startswith("out")] == []
    if refused is None:
        for name in ("cur", "sub/up", "c1", "via", "round", "same"):
            assert (out / "m" / name).read_bytes() == b"w"
        assert (out / "m" / "sub" / "top").resolve() == out / "m"
        assert os.path.lexists(out / "m" / "later") and not (out / "m" / "later").exists()


@pytest.mark.parametrize("kind", [tarfile.CHRTYPE, tarfile.BLKTYPE, tarfile.FIFOTYPE])
def test_devices_and_fifos_are_refused(tmp_path, out, kind):
    with archive(tmp_path, ("ok.txt", {"data": b"ok"}), ("dev", {"kind": kind, "devmajor": 1, "devminor": 3})) as tar:
        with pytest.raises(Exception) as e:
            fetch._safe_extract(tar, str(out))
    assert type(e.value) is Exception
    assert str(e.value) == "Attempted to extract a device or FIFO from tar archive: dev"
    assert tree(out) == ["ok.txt"]


def test_special_bits_and_owners_are_not_restored(tmp_path, out):
    members = [("bin", {"kind": tarfile.DIRTYPE, "mode": 0o1777, "uid": 4321, "gid": 4321, "uname": "nobody"}),
               ("bin/run", {"data": b"#!", "mode": 0o4777, "uid": 4321, "gid": 4321, "uname": "root"}),
               ("bin/shared", {"data": b"s", "mode": 0o2664, "uid": 4321, "gid": 4321})]
    with archive(tmp_path, *members) as tar:
        fetch._safe_extract(tar, str(out))
        assert [m.mode for m in tar.getmembers()] == [0o1777, 0o4777, 0o2664]  # the caller's members unchanged
    modes = {p: stat.S_IMODE(os.stat(out / p).st_mode) for p in ("bin", "bin/run", "bin/shared")}
    assert modes == {"bin": 0o755, "bin/run": 0o755, "bin/shared": 0o644}
    for p in ("bin", "bin/run", "bin/shared"):
        assert (os.stat(out / p).st_uid, os.stat(out / p).st_gid) == (os.geteuid(), os.getegid())


def test_destination_must_be_text_and_nothing_is_read(out):
    class Untouchable:
        def __iter__(self):
            raise AssertionError("archive read")

    with pytest.raises(TypeError) as e:
        fetch._safe_extract(Untouchable(), pathlib.Path(out))
    assert str(e.value) == "Argument 'path' has incorrect type (expected str, got PosixPath)"


def test_archive_errors_pass_through(tmp_path, out):
    path = tmp_path / "model.tar.xz"
    with tarfile.open(path, "w:xz") as tar:
        add(tar, "a.txt", data=b"a" * 4096)
        add(tar, "b.txt", data=os.urandom(1 << 16))
    path.write_bytes(path.read_bytes()[:-200])
    with tarfile.open(path, "r:xz") as tar:
        with pytest.raises((tarfile.TarError, EOFError, OSError)):
            fetch._safe_extract(tar=tar, path=str(out))


# Model type detection


def layout(root, files=(), dirs=(), links=()):
    root.mkdir(parents=True, exist_ok=True)
    for d in dirs:
        (root / d).mkdir(parents=True, exist_ok=True)
    for f in files:
        (root / f).parent.mkdir(parents=True, exist_ok=True)
        (root / f).write_bytes(b"x")
    for name, target in links:
        os.symlink(target, root / name)
    return root


@pytest.mark.parametrize("folder, files, dirs, expected", [
    ("m", [], [], None),
    ("m", ["net.xml"], [], None),
    ("m", ["net.xml", "net.bin"], [], "OPENVINO"),
    ("m", ["NET.XML", "NET.BIN"], [], "OPENVINO"),
    ("m", ["a.pt"], [], None),
    ("m", ["a.pt", "a.cfg"], [], "TORCH"),
    ("yolov4", ["a.weights"], [], "TF_YOLO"),
    ("YOLOv4", ["a.weights"], [], "TF_V2"),
    ("yolo_models/det", ["a.weights"], [], "TF_YOLO"),
    ("m", ["a.weights"], [], "TF_V2"),
    ("My-YoLo", [], ["saved_model"], "TF_YOLO"),
    ("My-YoLo", ["g.pb"], [], "TF_YOLO"),
    ("m", ["saved_model/s.pb"], [], "TF_V2"),
    ("m", ["g.Pb"], [], "TF_V1"),
    ("m", ["g.pb"], ["saved_model"], None),
    ("m", ["a.xml", "a.bin", "a.tflite"], [], "OPENVINO"),
    ("m", ["a.tflite", "a.trt"], [], "TF_LITE"),
    ("m", ["a.trt"], [], "TensorRT"),
    ("yolov8", ["a.weights", "a.xml", "a.bin"], [], "TF_YOLO"),
    ("m", [".pb"], [], None),
    ("m", [".model.pb"], [], "TF_V1"),
    ("m", ["m.tar.xz", "m.tar.pb.XZ"], [], None),
    ("m", ["sub/a.tflite"], [], None),
    ("m", ["saved_model"], [], None),
])
def test_model_type_rules(tmp_path, caplog, folder, files, dirs, expected):
    root = tmp_path / folder
    root.mkdir(parents=True)
    layout(root, files, dirs)
    result = fetch.check_model_type(str(root))
    assert result == (getattr(MODEL_TYPE, expected) if expected else None)
    warnings = [("WARNING", f"Could not determine model type for: {root}")] if expected is None else []
    assert model_lines(caplog) == warnings


def test_symlinks_count_for_what_they_point_to(tmp_path):
    elsewhere = layout(tmp_path / "elsewhere", ["saved_model/s.pb", "real.tflite", "net.xml"])
    m = layout(tmp_path / "m", links=[("saved_model", elsewhere / "saved_model")])
    assert fetch.check_model_type(str(m)) == MODEL_TYPE.TF_V2
    tfl = layout(tmp_path / "tfl", links=[("model.tflite", elsewhere / "real.tflite")])
    assert fetch.check_model_type(str(tfl)) == MODEL_TYPE.TF_LITE
    broken = layout(tmp_path / "broken", ["net.xml"], links=[("net.bin", tmp_path / "gone.bin")])
    assert fetch.check_model_type(str(broken)) is None


def test_fifo_is_not_a_file(tmp_path):
    m = layout(tmp_path / "m", ["net.xml"])
    os.mkfifo(m / "net.bin")
    assert fetch.check_model_type(model_dir=str(m)) is None


@pytest.mark.parametrize("make, error", [
    (lambda tmp: str(tmp / "yolov-missing"), FileNotFoundError),
    (lambda tmp: "", FileNotFoundError),
    (lambda tmp: str(layout(tmp, ["file.txt"]) / "file.txt"), NotADirectoryError),
])
def test_listing_errors_reach_the_caller(tmp_path, caplog, make, error):
    with pytest.raises(error):
        fetch.check_model_type(make(tmp_path))
    assert model_lines(caplog) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any directory")
def test_unreadable_saved_model(tmp_path):
    m = layout(tmp_path / "m", ["saved_model/s.pb"])
    os.chmod(m / "saved_model", 0)
    try:
        with pytest.raises(PermissionError):
            fetch.check_model_type(str(m))
    finally:
        os.chmod(m / "saved_model", 0o755)


def test_model_type_members_are_read_when_returned(tmp_path, monkeypatch):
    m = layout(tmp_path / "m", ["a.tflite"])
    value = "tflite-" + "runtime"
    monkeypatch.setattr(fetch, "MODEL_TYPE", SimpleNamespace(TF_LITE=value))
    assert fetch.check_model_type(str(m)) is value
    monkeypatch.setattr(fetch, "MODEL_TYPE", SimpleNamespace(TF_LITE=7))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        fetch.check_model_type(str(m))


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (pathlib.Path("."), "PosixPath")])
def test_model_dir_must_be_text(bad, got):
    with pytest.raises(TypeError) as e:
        fetch.check_model_type(bad)
    assert str(e.value) == f"Argument 'model_dir' has incorrect type (expected str, got {got})"


# Archive download

MiB = 1048576


def send_body(data=b"", length="auto", stop_after=None, total=None):
    """A storage reply: `data` (or `total` zero bytes, written a MiB at a time) with its
    Content-Length, another announced length, or none (the body then ends when the
    connection closes); `stop_after` cuts the body short and closes."""
    def handle(handler):
        size = total if total is not None else len(data)
        handler.send_response(200)
        handler.send_header("Content-Type", "application/x-xz")
        if length == "auto":
            handler.send_header("Content-Length", str(size))
        elif length is not None:
            handler.send_header("Content-Length", str(length))
        handler.end_headers()
        handler.close_connection = True
        if total is not None:
            for _ in range(total // MiB):
                handler.wfile.write(bytes(MiB))
        else:
            handler.wfile.write(data[:stop_after] if stop_after is not None else data)
        handler.wfile.flush()
    return handle


@pytest.fixture
def storage():
    server = LoopbackServer()
    yield server
    server.close()


def model_archive(top="model", files=None, extra=()):
    """The bytes of an xz tar holding the directory `top` with `files`, and `extra` members."""
    files = {"net.xml": b"<net/>", "net.bin": os.urandom(2048)} if files is None else files
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:xz") as tar:
        add(tar, top, kind=tarfile.DIRTYPE, mode=0o755)
        for name, data in files.items():
            add(tar, f"{top}/{name}", data=data)
        for name, kwargs in extra:
            add(tar, name, **kwargs)
    return buf.getvalue()


def progress(caplog):
    return [m for level, m in model_lines(caplog) if m.startswith("Downloading... ")]


def test_download_writes_the_body(storage, tmp_path, caplog):
    storage.handle = send_body(b"fake tar content")
    dest = tmp_path / "model.tar.xz"
    assert fetch.download_file(storage.url + "/bucket/model.tar.xz?X-Signature=s1g", str(dest)) is True
    assert dest.read_bytes() == b"fake tar content"
    assert model_lines(caplog) == [("INFO", "Downloading..."),
                                   ("INFO", f"\tcloud url: {storage.url}/bucket/model.tar.xz"),
                                   ("INFO", f"\ttar.xz file: {dest}"),
                                   ("INFO", "Downloading... 100% (0MB / 0MB)")]
    assert storage.requests[0].path == "/bucket/model.tar.xz?X-Signature=s1g"


@pytest.mark.parametrize("size, lines", [
    (10 * MiB, [f"Downloading... {p}% ({p // 10}MB / 10MB)" for p in range(10, 101, 10)]),
    (7 * MiB, ["Downloading... 85% (6MB / 7MB)", "Downloading... 100% (7MB / 7MB)"]),  # 14, 28, ..., 85, 100
    (3 * MiB, ["Downloading... 100% (3MB / 3MB)"]),
    (120 * MiB, ["Downloading... 0% (1MB / 120MB)"]
     + [f"Downloading... {p}% ({p * 120 // 100}MB / 120MB)" for p in range(5, 101, 5)]),
])
def test_progress_lines(storage, tmp_path, caplog, size, lines):
    storage.handle = send_body(total=size)
    dest = tmp_path / "m.tar.xz"
    assert fetch.download_file(cloud_url=storage.url + "/m.tar.xz", local_file=str(dest)) is True
    assert progress(caplog) == lines
    assert dest.stat().st_size == size


@pytest.mark.parametrize("length", [None, 0])
def test_without_a_length_there_is_no_progress_and_no_check(storage, tmp_path, caplog, length):
    storage.handle = send_body(b"x" * 5000, length=length)
    dest = tmp_path / "m.tar.xz"
    assert fetch.download_file(storage.url + "/m.tar.xz", str(dest)) is True
    assert progress(caplog) == []
    assert dest.read_bytes() == b"x" * 5000 or length == 0


def test_longer_body_than_announced_is_cut_at_its_length(storage, tmp_path):
    storage.handle = send_body(b"y" * 100, length=10)
    dest = tmp_path / "m.tar.xz"
    assert fetch.download_file(storage.url + "/m.tar.xz", str(dest)) is True
    assert dest.read_bytes() == b"y" * 10


def test_status_other_than_200_creates_no_file(storage, tmp_path, caplog):
    storage.reply(b"missing", status=404)
    dest = tmp_path / "m.tar.xz"
    assert fetch.download_file(storage.url + "/m.tar.xz", str(dest)) is False
    assert not dest.exists()
    assert model_lines(caplog)[-1] == ("WARNING", "failed downloading status code: 404")
    dest.write_bytes(b"kept")
    assert fetch.download_file(storage.url + "/m.tar.xz", str(dest)) is False
    assert dest.read_bytes() == b"kept"


def test_short_body_is_incomplete(storage, tmp_path, monkeypatch, caplog):
    """A body that ends early without an error, as HTTP clients that do not enforce
    the announced length deliver it."""
    class Lenient:
        def get(self, *args, **kwargs):
            reply = requests.get(*args, **kwargs)
            reply.raw.enforce_content_length = False
            return reply

    monkeypatch.setattr(fetch, "requests", Lenient())
    storage.handle = send_body(b"z" * 1000, stop_after=600)
    dest = tmp_path / "m.tar.xz"
    assert fetch.download_file(storage.url + "/m.tar.xz", str(dest)) is False
    assert model_lines(caplog)[-1] == ("WARNING", "Download incomplete: 600/1000 bytes")
    assert dest.read_bytes() == b"z" * 600


def test_errors_pass_out_of_download_file(storage, tmp_path):
    storage.handle = send_body(b"z" * 1000, stop_after=600)  # the server stops mid-body
    dest = tmp_path / "m.tar.xz"
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        fetch.download_file(storage.url + "/m.tar.xz", str(dest))
    assert dest.exists()  # what arrived stays
    storage.handle = send_body(b"z", length="ten")
    with pytest.raises(ValueError, match="invalid literal for int"):
        fetch.download_file(storage.url + "/m.tar.xz", str(tmp_path / "other.tar.xz"))
    assert not (tmp_path / "other.tar.xz").exists()
    with pytest.raises(requests.exceptions.ConnectionError):
        fetch.download_file(refused_url() + "/m.tar.xz", str(tmp_path / "third.tar.xz"))
    assert not (tmp_path / "third.tar.xz").exists()


def test_request_is_streamed_with_the_timeout_and_no_headers(monkeypatch, storage, tmp_path):
    calls = []

    class Recorder:
        def get(self, *args, **kwargs):
            calls.append((args, kwargs))
            return requests.get(*args, **kwargs)

    monkeypatch.setattr(fetch, "requests", Recorder())
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 42)
    storage.handle = send_body(b"abc")
    assert fetch.download_file(storage.url + "/m.tar.xz", str(tmp_path / "m.tar.xz")) is True
    assert calls == [((storage.url + "/m.tar.xz",), {"stream": True, "timeout": 42})]


@pytest.mark.parametrize("kwargs, message", [
    ({"cloud_url": None, "local_file": "x"}, "Argument 'cloud_url' has incorrect type (expected str, got NoneType)"),
    ({"cloud_url": "http://h/x", "local_file": pathlib.Path("x")},
     "Argument 'local_file' has incorrect type (expected str, got PosixPath)"),
])
def test_download_file_argument_types(kwargs, message):
    with pytest.raises(TypeError) as e:
        fetch.download_file(**kwargs)
    assert str(e.value) == message


# Archive reuse and extraction


@pytest.fixture
def base(tmp_path, monkeypatch):
    path = tmp_path / "models"
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(path))
    return path


def listing(path):
    return sorted(os.listdir(path))


def test_download_extract_and_reuse(storage, base, caplog):
    storage.handle = send_body(model_archive())
    url = storage.url + "/bucket/model.tar.xz?X-Signature=s1g&Expires=9"
    model_dir = fetch.download_url(url)
    assert model_dir == str(base / "model")
    assert listing(base / "model") == ["net.bin", "net.xml"]
    assert listing(base) == ["model"]  # the archive is gone
    logged = storage.url + "/bucket/model.tar.xz"
    tar_xz = str(base / "model.tar.xz")
    lines = model_lines(caplog)
    assert lines[:3] == [("INFO", "Downloading..."), ("INFO", "\tcloud url: " + logged),
                         ("INFO", "\ttar.xz file: " + tar_xz)]
    assert lines[-2:] == [("INFO", f"Extracting model file - {tar_xz} to {base}"), ("INFO", "Finished the downloading")]
    caplog.clear()
    assert fetch.download_url(cloud_url=url) == model_dir
    assert len(storage.requests) == 1
    assert model_lines(caplog) == [("INFO", "model dir already exists, skipping download - " + model_dir)]


@pytest.mark.parametrize("path, name", [
    ("/a.tar.xz.b.tar.xz", "a.b"),
    ("/dir/plain-name;v=1", "plain-name"),
    ("/dir/with%20escape.tar.xz", "with%20escape"),
])
def test_names_come_from_the_last_path_segment(storage, base, path, name):
    storage.handle = send_body(model_archive(top=name))
    assert fetch.download_url(storage.url + path + "?q=1#frag") == str(base / name)
    assert listing(base / name) == ["net.bin", "net.xml"]


@pytest.mark.parametrize("url", ["http://storage.example/", "http://storage.example", "http://storage.example/x/.",
                                 "http://storage.example/x/..", "http://storage.example/.tar.xz",
                                 "http://storage.example/..tar.xz?sig=1"])
def test_invalid_archive_name_makes_no_request(base, caplog, monkeypatch, url):
    monkeypatch.setattr(fetch, "download_file", lambda **kw: pytest.fail("download attempted"))
    assert fetch.download_url(url) is None
    assert model_lines(caplog) == [("WARNING", f"Failed to download from {url.split('?')[0]} - invalid archive name")]
    assert listing(base) == []


def test_existing_directory_is_returned_unexamined(base, caplog, monkeypatch):
    (base / "model").mkdir(parents=True)
    monkeypatch.setattr(fetch, "download_file", lambda **kw: pytest.fail("download attempted"))
    assert fetch.download_url("http://storage.example/model.tar.xz?sig=1") == str(base / "model")


def test_file_in_place_of_the_model_is_removed(storage, base, caplog):
    base.mkdir()
    (base / "model").write_bytes(b"stray")
    storage.handle = send_body(model_archive())
    assert fetch.download_url(storage.url + "/model.tar.xz") == str(base / "model")
    assert ("INFO", f"remove model file (not a directory) - {base / 'model'}") in model_lines(caplog)
    assert listing(base / "model") == ["net.bin", "net.xml"]


def test_archive_on_disk_is_reused_without_a_request(storage, base, caplog):
    base.mkdir()
    (base / "model.tar.xz").write_bytes(model_archive())
    assert fetch.download_url(storage.url + "/model.tar.xz") == str(base / "model")
    assert storage.requests == []
    assert ("INFO", f"tar.xz file already exists - {base / 'model.tar.xz'}") in model_lines(caplog)
    assert not (base / "model.tar.xz").exists()


def test_empty_archive_on_disk_is_downloaded_again(storage, base, caplog):
    base.mkdir()
    (base / "model.tar.xz").write_bytes(b"")
    storage.handle = send_body(model_archive())
    assert fetch.download_url(storage.url + "/model.tar.xz") == str(base / "model")
    tar_xz = str(base / "model.tar.xz")
    lines = model_lines(caplog)
    assert lines[:3] == [("INFO", "tar.xz file already exists - " + tar_xz),
                         ("INFO", "tar.xz is invalid, re-downloading - " + tar_xz), ("INFO", "Downloading...")]
    assert len(storage.requests) == 1


def test_truncated_archive_fails_once_then_is_downloaded(storage, base, caplog):
    base.mkdir()
    good = model_archive(files={"net.xml": b"x", "net.bin": os.urandom(200000)})
    (base / "model.tar.xz").write_bytes(good[: len(good) // 2])
    storage.handle = send_body(good)
    url = storage.url + "/model.tar.xz"
    assert fetch.download_url(url) is None
    assert storage.requests == []
    level, message = model_lines(caplog)[-1]
    assert level == "WARNING" and message.startswith(f"Failed to extracting tarxz {base / 'model.tar.xz'} - ")
    assert listing(base) == []
    assert fetch.download_url(url) == str(base / "model")
    assert len(storage.requests) == 1


def test_traversal_in_the_archive_fails_and_cleans_up(storage, base, caplog):
    storage.handle = send_body(model_archive(extra=[("../../evil.txt", {"data": b"evil"})]))
    assert fetch.download_url(storage.url + "/model.tar.xz") is None
    assert model_lines(caplog)[-1] == (
        "WARNING",
        f"Failed to extracting tarxz {base / 'model.tar.xz'} - Attempted path traversal in tar archive: ../../evil.txt")
    assert listing(base) == []
    assert not (base.parent.parent / "evil.txt").exists()


def test_archive_without_the_model_directory_fails(storage, base, caplog):
    storage.handle = send_body(model_archive(top="other"))
    assert fetch.download_url(storage.url + "/model.tar.xz") is None
    assert model_lines(caplog)[-1] == (
        "WARNING", f"Failed to extracting tarxz {base / 'model.tar.xz'} - no directory model in the archive")
    assert listing(base) == []


def test_archive_is_removed_before_it_is_closed(storage, base, monkeypatch):
    seen = []

    class Watched:
        def __init__(self, tar):
            self.tar = tar

        def __iter__(self):
            return iter(self.tar)

        def __getattr__(self, name):
            # The rest of the archive's interface: extract, and extraction_filter where the
            # interpreter has extraction filters (without it, 3.12 and later warn on extract).
            return getattr(self.tar, name)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append(os.path.exists(base / "model.tar.xz"))
            return self.tar.__exit__(*exc)

    monkeypatch.setattr(fetch, "tarfile", SimpleNamespace(open=lambda *a: Watched(tarfile.open(*a))))
    storage.handle = send_body(model_archive())
    assert fetch.download_url(storage.url + "/model.tar.xz") == str(base / "model")
    assert seen == [False]


def test_entries_beside_the_model_directory_are_not_kept(storage, base):
    storage.handle = send_body(model_archive(extra=[("README", {"data": b"r"})]))
    assert fetch.download_url(storage.url + "/model.tar.xz") == str(base / "model")
    assert listing(base) == ["model"]


# Links of an archive of the model "m", each with the member that refuses it once the
# model would stand at <base>/m beside another model (None: all kept).
MODEL_LINKS = {
    "sibling": ([("m/l", sym("../othermodel"))], "m/l"),
    "entry beside the model": ([("README", {"data": b"r"}), ("m/readme", sym("../README"))], "m/readme"),
    "into the directory it is extracted in": ([("m/abs", sym("<base>/.m.partial/m/w.bin"))], "m/abs"),
    "through another model and back": ([("m/back", sym("../othermodel/../m/w.bin"))], "m/back"),
    "chain": (CHAIN, f"{DEEP}/a"),
    "inside": ([("m/cur", sym("w.bin")), ("m/sub/up", sym("../w.bin")), ("m/c1", sym("c2")),
                ("m/c2", sym("sub/../w.bin")), ("m/sub/top", sym("..")), ("m/round", sym("../m/w.bin")),
                ("m/later", sym("not-yet.bin")), ("m/same", hard("m/c1"))], None),
}


@pytest.mark.parametrize("links, refused", MODEL_LINKS.values(), ids=MODEL_LINKS.keys())
def test_model_links_are_judged_where_the_model_ends_up(storage, base, caplog, links, refused):
    links = [(name, {**kw, "linkname": kw.get("linkname", "").replace("<base>", str(base))}) for name, kw in links]
    (base / "othermodel").mkdir(parents=True)
    (base / "othermodel" / "w.bin").write_bytes(b"other")
    storage.handle = send_body(model_archive(top="m", files={"w.bin": b"w"}, extra=links))
    result = fetch.download_url(storage.url + "/m.tar.xz")
    if refused is not None:
        assert result is None
        assert model_lines(caplog)[-1] == (
            "WARNING", f"Failed to extracting tarxz {base / 'm.tar.xz'} - Attempted path traversal in tar archive: "
            + refused)
        assert listing(base) == ["othermodel"] and listing(base / "othermodel") == ["w.bin"]
        return
    assert result == str(base / "m") and listing(base) == ["m", "othermodel"]
    for name in ("cur", "sub/up", "c1", "round", "same"):
        assert (base / "m" / name).read_bytes() == b"w"
    assert (base / "m" / "sub" / "top").resolve() == base / "m"
    assert not (base / "m" / "later").exists()


def test_archive_name_without_the_extension(storage, base):
    storage.handle = send_body(model_archive(top="model"))
    assert fetch.download_url(storage.url + "/model") == str(base / "model")
    assert listing(base / "model") == ["net.bin", "net.xml"]


def test_stale_partial_directory_is_removed(storage, base):
    (base / ".model.partial" / "model").mkdir(parents=True)
    (base / ".model.partial" / "model" / "half.bin").write_bytes(b"half")
    storage.handle = send_body(model_archive())
    assert fetch.download_url(storage.url + "/model.tar.xz") == str(base / "model")
    assert listing(base / "model") == ["net.bin", "net.xml"] and listing(base) == ["model"]


def test_404_through_download_url(storage, base, caplog):
    storage.reply(b"", status=404)
    assert fetch.download_url(storage.url + "/model.tar.xz") is None
    assert model_lines(caplog)[-1] == ("WARNING", "failed downloading status code: 404")
    assert listing(base) == []


def test_failures_are_logged_without_the_query(storage, base, tmp_path, monkeypatch, caplog):
    secret = "sig=QUERY-SECRET x%2fü"
    url = refused_url() + "/bucket/model.tar.xz?" + secret + "#frag"
    assert fetch.download_url(url) is None
    storage.handle = send_body(b"z", length="ten")
    assert fetch.download_url(storage.url + "/model.tar.xz?" + secret) is None
    (tmp_path / "file").write_bytes(b"")
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(tmp_path / "file"))
    assert fetch.download_url(storage.url + "/model.tar.xz?" + secret) is None
    warnings = [m for level, m in model_lines(caplog) if level == "WARNING"]
    assert len(warnings) == 3
    assert warnings[0].startswith(f"Failed to download from {url.split('?')[0]} - ")
    assert "Max retries exceeded" in warnings[0]
    assert warnings[1] == f"Failed to download from {storage.url}/model.tar.xz - invalid literal for int() with base 10: 'ten'"
    assert warnings[2].startswith(f"Failed to download from {storage.url}/model.tar.xz - [Errno 17] File exists")
    for _, line in model_lines(caplog):
        assert "QUERY" not in line and "SECRET" not in line and "frag" not in line
    assert not (base / "model.tar.xz").exists()


SECRET = "S3CRET"
# The secret stands after characters that the HTTP client re-encodes when it repeats a link in an error.
QUERIES = ["sig=a[1]" + SECRET, "sig=a|" + SECRET, "sig=a b " + SECRET, "sig=%zz" + SECRET, "sig=a/b=" + SECRET,
           "sig=ü€" + SECRET, "x=[1]|a b%zz/=ü&sig=" + SECRET]
FAILURES = ["unreachable", "refused", "HTTP error", "read error", "redirected", "unparsable"]


def failing(server, failure):
    """The "host[:port]" at which a request meets the given failure."""
    if failure == "unreachable":
        return "storage.invalid"
    if failure == "refused":
        return refused_url()[len("http://"):]
    if failure == "unparsable":
        return "127.0.0.1:99999"
    if failure == "HTTP error":
        server.reply(b"denied", status=403)
    elif failure == "read error":
        server.handle = send_body(b"z" * 1000, stop_after=600)
    else:
        def moved(handler):  # to a link of its own, signed too, that cannot be reached
            handler.send_response(302)
            handler.send_header("Location", f"http://storage.invalid/moved/m.tar.xz?sig=[2]{SECRET}")
            handler.send_header("Content-Length", "0")
            handler.end_headers()

        server.handle = moved
    return f"127.0.0.1:{server.port}"


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("userinfo, query", [("", q) for q in QUERIES] + [(f"reader:{SECRET}@", "sig=1")])
def test_no_line_carries_a_links_query_or_credentials(storage, base, caplog, failure, userinfo, query):
    caplog.set_level(logging.INFO)
    host = failing(storage, failure)
    assert fetch.download_url(f"http://{userinfo}{host}/bucket/m.tar.xz?{query}") is None
    expected = ("failed downloading status code: 403" if failure == "HTTP error"
                else f"Failed to download from http://{host}/bucket/m.tar.xz - ")
    assert any(r.getMessage().startswith(expected) for r in caplog.records if r.levelno == logging.WARNING)
    assert SECRET not in caplog.text


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("template", ["/model-url?key=<MODEL_KEY>", "/models/<MODEL_KEY>/url",
                                      "/model-url?key=<MODEL_KEY>&client=" + SECRET])
def test_model_url_errors_carry_no_query(service, token_file, monkeypatch, caplog, failure, template):
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(fetch, "MODEL_URL", f"http://{failing(service, failure)}{template}")
    assert fetch.get_model_url("det-key?" + QUERIES[-1]) is None
    assert model_lines(caplog)[-1][1].startswith("failed to get the model url ")
    assert SECRET not in caplog.text


def test_download_url_argument_type():
    with pytest.raises(TypeError) as e:
        fetch.download_url(b"http://h/m.tar.xz")
    assert str(e.value) == "Argument 'cloud_url' has incorrect type (expected str, got bytes)"


SLOW_EXTRACT = """
import sys, time
from mirn_sdk.model import fetch
url, base, marker = sys.argv[1:4]
fetch.BASE_MODEL_DIR = base
real = fetch._safe_extract

class Slow:
    # Pauses after the first members, as a long extraction would.
    def __init__(self, tar):
        self.tar = tar
    def __getattr__(self, name):
        return getattr(self.tar, name)
    def __iter__(self):
        for i, member in enumerate(self.tar):
            if i == 2 and marker == "pause":
                time.sleep(0.5)
            elif i == 2:
                open(marker, "w").close()
                time.sleep(120)
            yield member

fetch._safe_extract = lambda tar, path: real(Slow(tar), path)
print(fetch.download_url(url))
"""


def test_killed_extraction_leaves_nothing_reused(storage, base, tmp_path):
    import subprocess
    import sys

    from conftest import wait_until

    storage.handle = send_body(model_archive(files={f"part{i}.bin": os.urandom(1000) for i in range(5)}))
    url = storage.url + "/model.tar.xz"
    marker = tmp_path / "extracting"
    proc = subprocess.Popen([sys.executable, "-c", SLOW_EXTRACT, url, str(base), str(marker)])
    try:
        wait_until(marker.exists, timeout=60, what="extraction under way")
    finally:
        proc.kill()
        proc.wait()
    assert not (base / "model").exists()
    assert fetch.download_url(url) == str(base / "model")
    assert listing(base / "model") == [f"part{i}.bin" for i in range(5)]
    assert listing(base) == ["model"]
    assert len(storage.requests) == 1  # the archive left behind was reused


def test_two_processes_at_once_end_with_one_complete_model(storage, base):
    import subprocess
    import sys

    storage.handle = send_body(model_archive(files={f"part{i}.bin": os.urandom(50000) for i in range(20)}))
    url = storage.url + "/model.tar.xz"
    # Each pauses half-way through its extraction, so the other one arrives in the middle of it.
    procs = [subprocess.Popen([sys.executable, "-c", SLOW_EXTRACT, url, str(base), "pause"], stdout=subprocess.PIPE,
                              text=True) for _ in range(2)]
    outputs = [p.communicate(timeout=120)[0].strip() for p in procs]
    assert outputs == [str(base / "model")] * 2
    assert listing(base / "model") == sorted(f"part{i}.bin" for i in range(20))
    assert listing(base) == ["model"]
    assert len(storage.requests) == 1


# The download driver


class FakeClock:
    """The module's clock: a steady clock that only sleeps move, and a wall clock that jumps."""

    def __init__(self):
        self.now = 5000.0
        self.slept = []
        self.wall_calls = 0

    def monotonic(self):
        return self.now

    def time(self):
        self.wall_calls += 1
        return 1.7e9 + (-1) ** self.wall_calls * 10000.0

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(fetch, "time", fake)
    return fake


class Driver:
    """Stands in for get_model_url and download_url and records their calls."""

    def __init__(self, monkeypatch, links, dirs):
        self.links, self.dirs = list(links), list(dirs)
        self.resolved, self.downloads = [], []
        monkeypatch.setattr(fetch, "get_model_url", self.get_model_url)
        monkeypatch.setattr(fetch, "download_url", self.download_url)

    def get_model_url(self, *args, **kwargs):
        self.resolved.append((args, kwargs))
        return self.links.pop(0) if len(self.links) > 1 else self.links[0]

    def download_url(self, *args, **kwargs):
        self.downloads.append((args, kwargs))
        result = self.dirs.pop(0) if len(self.dirs) > 1 else self.dirs[0]
        if isinstance(result, BaseException):
            raise result
        return result() if callable(result) else result


def test_internal_model_is_returned_at_once(monkeypatch, clock, caplog):
    driver = Driver(monkeypatch, ["x"], ["/m"])
    same_text = "".join(list(MODEL_TYPE.INTERNAL))
    assert fetch.download_detection_model(same_text) is same_text
    assert driver.resolved == [] and model_lines(caplog) == [] and clock.slept == []


def test_first_attempt_success(monkeypatch, clock, caplog):
    driver = Driver(monkeypatch, ["https://s/m.tar.xz?sig=1"], ["/models/m"])
    assert fetch.download_detection_model("key") == "/models/m"
    assert driver.resolved == [(("key",), {})]
    assert driver.downloads == [((), {"cloud_url": "https://s/m.tar.xz?sig=1"})]
    assert clock.slept == [] and model_lines(caplog) == [("INFO", "Download model")]


@pytest.mark.parametrize("link", [None, ""])
def test_unresolved_link_retries_until_the_budget(monkeypatch, clock, caplog, link):
    driver = Driver(monkeypatch, [link], ["/never"])
    assert fetch.download_detection_model(model_id="key") is None
    assert len(driver.resolved) == 300 and driver.downloads == []
    assert clock.slept == [1] * 300
    assert model_lines(caplog) == [("INFO", "Download model")]


def test_retry_after_a_failed_download(monkeypatch, clock):
    driver = Driver(monkeypatch, ["https://s/a", "https://s/b"], [None, "/models/m"])
    assert fetch.download_detection_model("key") == "/models/m"
    assert len(driver.resolved) == 2 and clock.slept == [1]
    assert [kw["cloud_url"] for _, kw in driver.downloads] == ["https://s/a", "https://s/b"]


@pytest.mark.parametrize("error, text", [(ValueError("bad archive"), "bad archive"), (RuntimeError(), "")])
def test_exception_of_an_attempt_is_logged_and_retried(monkeypatch, clock, caplog, error, text):
    driver = Driver(monkeypatch, ["https://s/a"], [error, "/models/m"])
    assert fetch.download_detection_model("key") == "/models/m"
    assert len(driver.resolved) == 2 and clock.slept == [1]
    assert ("WARNING", "Failed download mirn model: " + text) in model_lines(caplog)


def test_no_budget_no_attempt(monkeypatch, clock, caplog):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0)
    driver = Driver(monkeypatch, ["https://s/a"], ["/m"])
    assert fetch.download_detection_model("key") is None
    assert driver.resolved == [] and model_lines(caplog) == [("INFO", "Download model")]


@pytest.mark.parametrize("outcome, result, pauses", [("/models/m", "/models/m", []), (None, None, [1])])
def test_attempt_that_outlasts_the_budget_is_finished(monkeypatch, clock, outcome, result, pauses):
    def slow():
        clock.now += 400
        return outcome

    driver = Driver(monkeypatch, ["https://s/a"], [slow])
    assert fetch.download_detection_model("key") == result
    assert len(driver.resolved) == 1 and clock.slept == pauses


def test_budget_ignores_wall_clock_steps(monkeypatch, clock):
    Driver(monkeypatch, [None], ["/never"])
    fetch.download_detection_model("key")
    assert len(clock.slept) == 300 and clock.wall_calls == 0


def test_result_must_be_text(monkeypatch, clock):
    Driver(monkeypatch, ["https://s/a"], [5])
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        fetch.download_detection_model("key")


def test_get_model_url_errors_reach_the_caller(monkeypatch, clock):
    def broken(model_id):
        raise KeyError("resolver")

    monkeypatch.setattr(fetch, "get_model_url", broken)
    with pytest.raises(KeyError):
        fetch.download_detection_model("key")


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (3, "int")])
def test_driver_model_id_must_be_text(clock, caplog, bad, got):
    with pytest.raises(TypeError) as e:
        fetch.download_detection_model(bad)
    assert str(e.value) == f"Argument 'model_id' has incorrect type (expected str, got {got})"
    assert model_lines(caplog) == []


def test_end_to_end_from_model_key_to_model_type(backend, storage, base, caplog):
    storage.handle = send_body(model_archive(top="det-v3"))
    link = storage.url + "/bucket/det-v3.tar.xz?X-Signature=SIGNED-SECRET"
    backend.reply({"url": link})
    model_dir = fetch.download_detection_model("det-key")
    assert model_dir == str(base / "det-v3")
    assert fetch.check_model_type(model_dir) == MODEL_TYPE.OPENVINO
    assert backend.requests[0].headers["x-device-token"] == "Bearer " + TOKEN
    assert storage.requests[0].path == "/bucket/det-v3.tar.xz?X-Signature=SIGNED-SECRET"
    for _, line in model_lines(caplog):
        assert TOKEN not in line and "SIGNED-SECRET" not in line
