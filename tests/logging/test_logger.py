"""The logging facility: named loggers, the level switch and exception reports."""
import logging
import logging.handlers
import os
import stat

import pytest

from conftest import run_python
from mirn_sdk.logging import exception_traceback, get_logger, set_log_level


@pytest.fixture(autouse=True)
def info_level():
    set_log_level("INFO")
    yield
    set_log_level("INFO")


def test_same_name_same_logger_without_new_handlers():
    first = get_logger("TEST_SAME")
    count = len(first.handlers)
    second = get_logger(name="TEST_SAME")
    assert second is first is logging.getLogger("TEST_SAME")
    assert len(second.handlers) == count
    other = get_logger("TEST_OTHER")
    assert other is not first and (first.name, other.name) == ("TEST_SAME", "TEST_OTHER")


def test_records_reach_the_root_handlers(caplog):
    with caplog.at_level(logging.INFO):
        get_logger("TEST_ROOT").info("hello")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("TEST_ROOT", "hello")]


@pytest.mark.parametrize("quiet", ["WARNING", "warning", "Error", "CRITICAL"])
def test_level_switch_moves_the_console_handler(quiet):
    logger = get_logger("TEST_LEVELS")
    set_log_level("info")
    assert any(type(h) is logging.StreamHandler for h in logger.handlers)
    set_log_level(quiet)
    assert all(type(h) is logging.handlers.RotatingFileHandler for h in logger.handlers)
    assert logger.level == getattr(logging, quiet.upper())
    set_log_level("Debug")
    assert sum(type(h) is logging.StreamHandler for h in logger.handlers) == 1
    assert logger.level == logging.DEBUG


@pytest.mark.parametrize("bad", ["VERBOSE", "", "INFO "])
def test_invalid_level_name(bad):
    with pytest.raises(ValueError, match="Invalid log level"):
        set_log_level(bad)


def test_level_name_must_be_text():
    with pytest.raises(TypeError, match="Argument 'level' has incorrect type"):
        set_log_level(20)


def test_exception_traceback_logs_type_and_message(caplog):
    logger = get_logger("TEST_EXC")
    logger.setLevel(logging.ERROR)
    try:
        raise RuntimeError("something went wrong")
    except RuntimeError as e:
        with caplog.at_level(logging.ERROR):
            assert exception_traceback(logger, e) is None
    text = "\n".join(r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR)
    assert "RuntimeError" in text and "something went wrong" in text and "Traceback" in text


def test_exception_traceback_raises_nothing():
    class Broken:
        def error(self, message):
            raise OSError("disk full")

    assert exception_traceback(Broken(), ValueError("x")) is None


def test_log_file_in_the_configured_directory(tmp_path):
    proc = run_python(
        "from mirn_sdk.logging import get_logger\n"
        "get_logger('FILE_TEST').warning('to the file')\n",
        env={"MIRN_LOG_DIR": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    assert "to the file" in (tmp_path / "mirn_sdk.log").read_text()


@pytest.mark.skipif(os.geteuid() == 0, reason="root can write everywhere")
def test_import_survives_an_unwritable_directory(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(stat.S_IRUSR | stat.S_IXUSR)
    proc = run_python("from mirn_sdk.logging import get_logger\nget_logger('X').info('ok')\n",
                      env={"MIRN_LOG_DIR": str(locked / "logs")})
    assert proc.returncode == 0, proc.stderr


def test_import_survives_a_directory_that_is_a_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    proc = run_python("from mirn_sdk.logging import get_logger\nget_logger('X').warning('still logs')\n",
                      env={"MIRN_LOG_DIR": str(blocker / "logs")})
    assert proc.returncode == 0, proc.stderr
    assert "still logs" in proc.stderr
    assert f"Log file disabled: cannot use {blocker / 'logs'} - " in proc.stderr


def test_a_failing_handler_list_is_not_read_as_holding_the_handler():
    class Handlers(list):
        def __contains__(self, item):
            raise RuntimeError("no membership test")

    logger = logging.getLogger("TEST_BROKEN_HANDLERS")
    logger.handlers = Handlers()
    try:
        with pytest.raises(RuntimeError, match="no membership test"):
            get_logger("TEST_BROKEN_HANDLERS")
    finally:
        logger.handlers = []


def test_concurrent_first_use_configures_once():
    import threading

    name = "TEST_CONCURRENT"
    barrier = threading.Barrier(16)
    got = []

    def worker():
        barrier.wait()
        got.append(get_logger(name))

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    logger = got[0]
    assert all(g is logger for g in got)
    assert len(logger.handlers) == len(set(map(id, logger.handlers)))
