"""Real servers for the tests: redis-server, mosquitto and Node-RED 4.

Each server runs on a free loopback port chosen here, never on the machine's
standard ports, and is stopped when its fixture ends.
"""
import atexit
import importlib
import json
import logging
import os
import shutil
import socket
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent
NODE_RED = TESTS / "node_modules" / "node-red" / "red.js"

# Kit modules log to files; keep those inside the test run, and remove them after it.
if "MIRN_LOG_DIR" not in os.environ:
    os.environ["MIRN_LOG_DIR"] = tempfile.mkdtemp(prefix="mirn-logs-")
    atexit.register(shutil.rmtree, os.environ["MIRN_LOG_DIR"], ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise TimeoutError(f"{what} not reached within {timeout} s")


def sockets_to(port):
    """This process's TCP sockets whose peer port is `port`, in any state (one left open stays in CLOSE_WAIT)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    rows = [line.split() for line in Path("/proc/net/tcp").read_text().splitlines()[1:]]
    return sum(1 for row in rows if int(row[2].split(":")[1], 16) == port and row[9] in inodes)


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter; `env` entries of None are removed."""
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def run_python_many(code, runs=20, at_once=4, timeout=60):
    """Runs `code` `runs` times in fresh interpreters, `at_once` at a time; [(exit code, stderr)]."""
    results = []
    while len(results) < runs:
        procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for _ in range(min(at_once, runs - len(results)))]
        for proc in procs:
            _, err = proc.communicate(timeout=timeout)
            results.append((proc.returncode, err))
    return results


# Ways a queue's not_empty condition can be one whose waiters the kit cannot read.
UNREADABLE_CONDITIONS = ["a subclass", "its waiters of another kind", "no waiters"]


def unreadable_condition(q, change):
    """Makes q.not_empty such a condition; the list its notify() calls then go to."""
    if change == "a subclass":
        q.not_empty = type("OwnCondition", (threading.Condition,), {})(q.mutex)
    elif change == "its waiters of another kind":
        q.not_empty._waiters = []
    else:
        del q.not_empty._waiters
    calls = []
    q.not_empty.notify = lambda n=1: calls.append(n)
    return calls


class LogLines(logging.Handler):
    """A logger's lines as (level name, message), from every thread."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))

    def having(self, level, prefix=""):
        return [m for lv, m in list(self.lines) if lv == level and m.startswith(prefix)]

    def wait_for(self, level, prefix, count=1, timeout=5.0):
        wait_until(lambda: len(self.having(level, prefix)) >= count, timeout, f"{count} x {level} {prefix!r}")
        return self.having(level, prefix)


@pytest.fixture
def log_lines():
    """attach(name): a LogLines on the named logger, opened to every level, until the test ends."""
    attached = []

    def attach(name):
        handler, logger = LogLines(), logging.getLogger(name)
        attached.append((handler, logger, logger.level))
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
        return handler

    yield attach
    for handler, logger, level in reversed(attached):
        logger.removeHandler(handler)
        logger.setLevel(level)


class Server:
    """A server process on a fixed loopback port that can be stopped and started again."""

    name = "server"

    def __init__(self, workdir, port=None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.host = "127.0.0.1"
        self.port = port or free_port()
        self.proc = None
        self.log = self.workdir / f"{self.name}.log"

    def command(self):
        raise NotImplementedError

    def ready(self):
        with socket.create_connection((self.host, self.port), timeout=0.5):
            return True

    def start(self, timeout=15.0):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(self.command(), cwd=self.workdir, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_until(self._ready_or_dead, timeout, f"{self.name} on port {self.port}")
        except TimeoutError:
            self.stop()
            raise RuntimeError(f"{self.name} did not start:\n{self.log.read_text(errors='replace')[-2000:]}")
        return self

    def _ready_or_dead(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"{self.name} exited:\n{self.log.read_text(errors='replace')[-2000:]}")
        return self.ready()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def restart(self):
        self.stop()
        return self.start()


class RedisServer(Server):
    name = "redis"

    def command(self):
        return ["redis-server", "--port", str(self.port), "--bind", self.host, "--save", "",
                "--appendonly", "no", "--dir", str(self.workdir)]

    def ready(self):
        with socket.create_connection((self.host, self.port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")


class MosquittoServer(Server):
    name = "mosquitto"

    def __init__(self, workdir, port=None, users=None):
        super().__init__(workdir, port)
        self.users = users or {}

    def command(self):
        conf = self.workdir / "mosquitto.conf"
        lines = [f"listener {self.port} {self.host}", "persistence false", "log_dest stdout"]
        if os.geteuid() == 0:
            # Started as root, mosquitto would drop to a user that cannot read our temp files.
            lines.append("user root")
        if self.users:
            pwfile = self.workdir / "passwd"
            pwfile.write_text("".join(f"{u}:{p}\n" for u, p in self.users.items()))
            pwfile.chmod(0o600)
            subprocess.run(["mosquitto_passwd", "-U", str(pwfile)], check=True, capture_output=True)
            lines += ["allow_anonymous false", f"password_file {pwfile}"]
        else:
            lines.append("allow_anonymous true")
        conf.write_text("\n".join(lines) + "\n")
        return ["mosquitto", "-c", str(conf)]


class NodeRedServer(Server):
    name = "node-red"

    def __init__(self, workdir, flows, port=None):
        super().__init__(workdir, port)
        self.write_flows(flows)

    def write_flows(self, flows):
        (self.workdir / "flows.json").write_text(json.dumps(flows))

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def command(self):
        settings = self.workdir / "settings.js"
        settings.write_text(
            "module.exports = {\n"
            f"  uiHost: '{self.host}', uiPort: {self.port}, flowFile: 'flows.json',\n"
            "  credentialSecret: false, logging: { console: { level: 'warn' } },\n"
            "  editorTheme: { tours: false }, externalModules: { autoInstall: false },\n"
            "};\n")
        return ["node", str(NODE_RED), "--settings", str(settings), "--userDir", str(self.workdir)]

    def ready(self):
        req = urllib.request.Request(self.url + "/flows", headers={"Node-RED-API-Version": "v2"})
        with urllib.request.urlopen(req, timeout=2) as reply:
            return reply.status == 200


def _require(binary, hint):
    if shutil.which(binary) is None:
        pytest.fail(f"{binary} is not installed; run scripts/setup.sh ({hint})")


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """One redis-server for the whole session; tests share it and flush it."""
    _require("redis-server", "package redis-server")
    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


@pytest.fixture
def redis_client(redis_server):
    """A redis-py client on the session server, emptied before each test."""
    import redis

    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    client.flushall()
    yield client
    client.close()


@pytest.fixture
def redis_factory(tmp_path):
    """Private redis-servers for tests that stop and restart them."""
    _require("redis-server", "package redis-server")
    servers = []

    def make(port=None):
        server = RedisServer(tmp_path / f"redis{len(servers)}", port).start()
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


@pytest.fixture(scope="session")
def mqtt_broker(tmp_path_factory):
    """One anonymous mosquitto for the whole session."""
    _require("mosquitto", "package mosquitto")
    broker = MosquittoServer(tmp_path_factory.mktemp("mosquitto")).start()
    yield broker
    broker.stop()


@pytest.fixture
def mqtt_factory(tmp_path):
    """Private brokers: MqttFactory(port=None, users=None, start=True)."""
    _require("mosquitto", "package mosquitto")
    brokers = []

    def make(port=None, users=None, start=True):
        broker = MosquittoServer(tmp_path / f"mosquitto{len(brokers)}", port, users)
        brokers.append(broker)
        return broker.start() if start else broker

    yield make
    for broker in brokers:
        broker.stop()


@pytest.fixture
def node_red_factory(tmp_path):
    """Node-RED servers serving the given flow array: make(flows, port=None, start=True)."""
    if not NODE_RED.exists():
        pytest.fail("Node-RED is not installed; run scripts/setup.sh (npm install in tests/)")
    _require("node", "package nodejs")
    servers = []

    def make(flows, port=None, start=True):
        server = NodeRedServer(tmp_path / f"node-red{len(servers)}", flows, port)
        servers.append(server)
        return server.start(timeout=60) if start else server

    yield make
    for server in servers:
        server.stop()


# The kit layer's test-only module, built once per session against the kit sources.


def _tool(name):
    found = shutil.which(name, path=str(Path(sys.executable).parent)) or shutil.which(name)
    if not found:
        pytest.fail(f"{name} is needed to build the kit's test module")
    return found


def _build_step(*args):
    proc = subprocess.run([_tool("cmake"), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode:
        pytest.fail(f"building the kit's test module failed:\n{proc.stdout[-4000:]}", pytrace=False)


@pytest.fixture(scope="session")
def probe_dir():
    # One build per environment (a sanitizer build's venv gets its own); warnings are
    # errors here too when the kit is built so (scripts/test.sh --werror).
    build = ROOT / "build" / f"kit-probe-{Path(sys.prefix).name}-{sysconfig.get_config_var('SOABI')}"
    werror = os.environ.get("MIRN_WERROR") or "OFF"
    cache = build / "CMakeCache.txt"
    if not (build / "build.ninja").exists() or f"MIRN_WERROR:BOOL={werror}\n" not in cache.read_text():
        _build_step("-S", str(ROOT / "tests" / "kit"), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}", f"-DPython_EXECUTABLE={sys.executable}",
                    f"-DPYTHON_VERSION_WANTED={sys.version_info[0]}.{sys.version_info[1]}",
                    f"-DMIRN_WERROR:BOOL={werror}", "-DCMAKE_BUILD_TYPE=Release")
    _build_step("--build", str(build))
    return build


@pytest.fixture(scope="session")
def probe(probe_dir):
    sys.path.insert(0, str(probe_dir))
    try:
        return importlib.import_module("_kit_probe")
    finally:
        sys.path.remove(str(probe_dir))
