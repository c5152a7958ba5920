"""The constants module: identity, node types, prefixes, keys and settings."""
import pytest

from conftest import run_python
from mirn_sdk import constants
from mirn_sdk.constants import KEY, MODEL_TYPE, PREFIX, Module, variables


def test_package_and_module_agree():
    for name in constants.__all__:
        assert getattr(constants, name) is getattr(variables, name)


def test_fixed_texts():
    assert Module.VideoFeed.type == "video-feed"
    types = {Module.VideoFeed.type, Module.VFVideoFile.type, Module.VFUsbCamera.type, Module.VFIpCamera.type}
    assert len(types) == 4 and all(isinstance(t, str) for t in types)
    assert (KEY.ROI_ID, KEY.ROI_NAME) == ("roi_id", "roi_name")
    assert not PREFIX.REDIS.STATUS.startswith("redis_")
    assert PREFIX.MQTT.DEBUG != PREFIX.MQTT.CLOUD
    names = ["INTERNAL", "TF_YOLO", "OPENVINO", "TF_LITE", "TensorRT", "TF_V1", "TF_V2", "TORCH"]
    values = [getattr(MODEL_TYPE, n) for n in names]
    assert all(isinstance(v, str) for v in values) and len(set(values)) == len(values)
    assert "<MODEL_KEY>" in constants.MODEL_URL


SHOW = ("from mirn_sdk.constants import variables as v\n"
        "print(repr((v.NODE_ID, v.NODE_TYPE, v.MODEL_URL, v.BASE_MODEL_DIR, v.TOKEN_FILE)))\n")


def read_settings(env):
    proc = run_python(SHOW, env=env)
    assert proc.returncode == 0, proc.stderr
    return eval(proc.stdout)


def test_settings_from_the_environment(tmp_path):
    node_id, node_type, url, model_dir, token = read_settings({
        "NODE_ID": "638acaf9.bf6014", "NODE_TYPE": "object-detection", "SERVER_HOST": "backend.example:8443",
        "MIRN_MODEL_DIR": str(tmp_path / "models"), "MIRN_TOKEN_FILE": str(tmp_path / "token")})
    assert (node_id, node_type) == ("638acaf9.bf6014", "object-detection")
    assert url.startswith("https://backend.example:8443/") and "<MODEL_KEY>" in url
    assert (model_dir, token) == (str(tmp_path / "models"), str(tmp_path / "token"))


@pytest.mark.parametrize("host, start", [("http://127.0.0.1:9000", "http://127.0.0.1:9000/"),
                                         ("https://b.example/", "https://b.example/api")])
def test_server_host_with_a_scheme(host, start):
    url = read_settings({"SERVER_HOST": host})[2]
    assert url.startswith(start) and "//api" not in url


def test_defaults_without_environment():
    names = ["NODE_ID", "NODE_TYPE", "SERVER_HOST", "MIRN_MODEL_DIR", "MIRN_TOKEN_FILE"]
    node_id, node_type, url, model_dir, token = read_settings(dict.fromkeys(names))
    assert (node_id, node_type) == ("", "")
    assert url.startswith("https://") and "<MODEL_KEY>" in url
    assert model_dir and token


def test_identity_is_read_once_at_load():
    proc = run_python("import os\nfrom mirn_sdk.constants import variables as v\n"
                      "os.environ['NODE_ID'] = 'later'\nimport importlib\n"
                      "print(v.NODE_ID)\n", env={"NODE_ID": "first"})
    assert proc.stdout.strip() == "first"
