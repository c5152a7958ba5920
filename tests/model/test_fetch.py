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

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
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
    expected = python_error(lambda: open(target, encoding="utf-8").read())
    assert fetch.get_device_token() is None
    assert model_lines(caplog) == [("WARNING", "Failed to read device token: " + expected)]


# Model link resolution


@pytest.mark.parametrize("model_id", [
    "https://storage.example/models/det.tar.xz?X-Signature=abc&Expires=9",
    "http://storage.example/det.tar.xz",
    "httpfoo",
])
def test_direct_link_is_returned_unchanged_without_token_or_request(service, tmp_path, monkeypatch, caplog, model_id):
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(tmp_path / "missing"))
    monkeypatch.setattr(fetch, "MODEL_URL", service.url + "/model-url?key=<MODEL_KEY>")
    assert fetch.get_model_url(model_id) == model_id
    assert service.requests == []
    assert model_lines(caplog) == [("INFO", "Get the download url from model_id:" + model_id.split("?")[0])]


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
