"""Redis key builders and the frame encodings of the envelope, through real OpenCV."""
import base64
import json

import cv2
import numpy as np
import orjson
import pytest

from mirn_sdk.constants import PREFIX
from mirn_sdk.redis import utils
from mirn_sdk.redis.utils import (Encoder, base64_to_img, gen_redis_key_local, gen_redis_key_status, img_to_base64str,
                                  img_to_str, resize, str_to_img)


@pytest.fixture
def frame():
    image = np.zeros((100, 200, 3), np.uint8)
    image[10:20, 10:20] = 128
    return image


def test_local_keys():
    assert gen_redis_key_local("node-a", 1) == "redis_node-a_1"
    assert gen_redis_key_local(node_id="node-a", port=0) == "redis_node-a_0"
    assert gen_redis_key_local("node-a", 1.0) == "redis_node-a_1"
    assert gen_redis_key_local("node-a", 0) != gen_redis_key_local("node-a", 1)


def test_status_key_uses_the_prefix_at_call_time(monkeypatch):
    assert gen_redis_key_status(node_id="node-a") == PREFIX.REDIS.STATUS + "_node-a"
    assert not gen_redis_key_status("node-a").startswith("redis_")

    class Prefix:
        class REDIS:
            STATUS = "other"

    monkeypatch.setattr(utils, "PREFIX", Prefix)
    assert gen_redis_key_status("node-a") == "other_node-a"


@pytest.mark.parametrize("call, name, expected, got", [
    (lambda: gen_redis_key_local(None, 0), "node_id", "str", "NoneType"),
    (lambda: gen_redis_key_local("n", "1"), "port", "int", "str"),
    (lambda: gen_redis_key_status(b"n"), "node_id", "str", "bytes"),
])
def test_key_argument_types(call, name, expected, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        call()


def test_encoder_members_are_texts_that_imencode_takes(frame):
    assert (Encoder.JPG, Encoder.BMP) == (".jpg", ".bmp")
    for member in (Encoder.JPG, Encoder.BMP):
        assert type(member) is str and cv2.imencode(member, frame)[0]


@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.BMP])
@pytest.mark.parametrize("with_base64", [False, True])
def test_encoded_round_trip(frame, encoder, with_base64):
    text = img_to_str(image=frame, encoder=encoder, with_base64=with_base64)
    assert type(text) is str
    image = str_to_img(img_as_str=text, encoder=encoder, with_base64=with_base64)
    assert image.shape == (100, 200, 3) and image.dtype == np.uint8
    if encoder == Encoder.BMP:
        assert np.array_equal(image, frame)
    else:
        assert np.abs(image.astype(int) - frame).max() < 16
    image[0, 0] = 1  # a decoded frame can be drawn on


@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.BMP, None])
def test_text_without_base64_survives_both_json_codecs(frame, encoder):
    text = img_to_str(frame, encoder)
    assert json.loads(json.dumps({"frame": text}))["frame"] == text
    assert orjson.loads(orjson.dumps({"frame": text}))["frame"] == text
    back = orjson.loads(orjson.dumps({"frame": text}))["frame"]
    assert str_to_img(back, encoder).size == frame.size


@pytest.mark.parametrize("with_base64", [False, True])
def test_raw_pixels_without_an_encoder(frame, with_base64):
    text = img_to_str(frame, None, with_base64)
    flat = str_to_img(text, None, with_base64)
    assert np.array_equal(flat, frame.flatten()) and flat.dtype == np.uint8
    view = frame[::2, ::3]  # not contiguous: copied in row, column, channel order
    assert np.array_equal(str_to_img(img_to_str(view, None, with_base64), None, with_base64), view.flatten())


def test_grayscale_bmp_stays_grayscale():
    image = np.random.default_rng(1).integers(0, 256, (40, 60), dtype=np.uint8)
    assert np.array_equal(str_to_img(img_to_str(image, Encoder.BMP), Encoder.BMP), image)


def test_grayscale_jpeg_stays_grayscale():
    image = np.full((40, 60), 90, np.uint8)
    assert str_to_img(img_to_str(image, Encoder.JPG, True), Encoder.JPG, True).shape == (40, 60)


def test_base64_frames(frame):
    text = img_to_base64str(image=frame)
    assert type(text) is str
    assert cv2.imdecode(np.frombuffer(base64.b64decode(text), np.uint8), cv2.IMREAD_COLOR).shape == (100, 200, 3)
    assert base64_to_img(b64_bytes=text.encode()).shape == (100, 200, 3)
    opencv_jpeg = base64.b64encode(cv2.imencode(".jpg", frame)[1])
    assert base64_to_img(opencv_jpeg).shape == (100, 200, 3)


@pytest.mark.parametrize("data", [b"not-valid-base64!!!", b"", None, base64.b64encode(b"no image here"),
                                  "not ascii \u00e9"])
def test_base64_input_that_is_not_an_image(data):
    assert base64_to_img(data) is None


def test_unsupported_encoder_and_undecodable_text(frame):
    assert img_to_str(frame, ".gif") is None
    assert img_to_str(frame, ".gif", True) is None
    assert str_to_img(img_to_str(frame, Encoder.JPG), ".gif") is None
    assert str_to_img("not-valid-base64!!!", Encoder.JPG, True) is None
    assert str_to_img("\u20ac beyond one byte", Encoder.JPG) is None
    assert str_to_img("", Encoder.BMP) is None
    with pytest.raises(TypeError, match="Argument 'img_as_str' has incorrect type"):
        str_to_img(None, Encoder.JPG)


def test_codecs_use_the_module_globals_at_call_time(frame, monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(cv2, name)

    monkeypatch.setattr(utils, "cv2", Recorder())
    str_to_img(img_to_str(frame, Encoder.JPG), Encoder.JPG)
    assert "imencode" in calls and "imdecode" in calls


@pytest.mark.parametrize("kwargs, shape", [
    ({"zoom": 0.5}, (50, 100, 3)),
    ({"zoom": 1.0}, (100, 200, 3)),
    ({"zoom": 2}, (200, 400, 3)),
    ({"size": (50, 25)}, (25, 50, 3)),
    ({"size": (200, 100)}, (100, 200, 3)),
    ({"size": [300, 120]}, (120, 300, 3)),
    ({"zoom": 0.5, "size": (20, 10)}, (10, 20, 3)),
])
def test_resize(frame, kwargs, shape):
    assert resize(frame, **kwargs).shape == shape


def test_resize_without_a_target_or_a_frame(frame):
    assert resize(frame) is frame
    assert resize(None, zoom=0.5) is None
    assert resize(frame, zoom=0.001).shape == (1, 1, 3)


@pytest.mark.parametrize("kwargs, error", [
    ({"zoom": 0}, ValueError), ({"zoom": -1.0}, ValueError), ({"zoom": float("nan")}, ValueError),
    ({"zoom": "2"}, TypeError), ({"size": (0, 10)}, ValueError), ({"size": (1, 2, 3)}, ValueError),
])
def test_resize_rejects_bad_targets(frame, kwargs, error):
    with pytest.raises(error):
        resize(frame, **kwargs)


@pytest.mark.parametrize("size", [("4", b"2"), (4, "2"), (b"4", 2)])
def test_resize_takes_numbers_only_as_size(frame, size):
    got = type(size[0] if not isinstance(size[0], int) else size[1]).__name__
    with pytest.raises(TypeError, match=rf"^Argument 'size' has incorrect type \(expected int, got {got}\)$"):
        resize(frame, size=size)


def test_resize_takes_the_image_positionally_only(frame):
    with pytest.raises(TypeError, match="positional-only"):
        resize(image=frame, zoom=0.5)
