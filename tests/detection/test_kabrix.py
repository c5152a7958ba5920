"""Model architecture constants and recognition of a model's architecture."""
import inspect

import pytest

from conftest import run_python
from mirn_sdk.detection import kabrix
from mirn_sdk.detection.kabrix import (
    AVAILABLE_YOLOX_ARCHITECTURES,
    FasterRcnnBackbone,
    ModelArchitecture,
    YoloModelFilesInfo,
    check_model_architecture,
    detect_model_architecture,
)
from mirn_sdk.logging import get_logger

ARCHITECTURES = [
    ("YOLOv3", "yolov3"), ("YOLOv3_TINY", "yolov3_tiny"), ("YOLOv4", "yolov4"), ("YOLOv4_TINY", "yolov4_tiny"),
    ("YOLOv5", "yolov5"), ("YOLOv6", "yolov6"), ("YOLOv7", "yolov7"), ("YOLOv8", "yolov8"), ("YOLOv9", "yolo_v9"),
    ("YOLOR", "yolor"), ("YOLOX", "yolox"), ("YOLOX_NANO", "yolox_nano"), ("YOLOX_TINY", "yolox_tiny"),
    ("YOLOX_S", "yolox_s"), ("YOLOX_M", "yolox_m"), ("YOLOX_L", "yolox_l"), ("YOLOX_X", "yolox_x"),
    ("MIRN_PERSON_DETECTION", "mirn_person_detection"), ("YOLOX_MIX", "person_detection"),
    ("FasterRCNN", "faster_rcnn"), ("RT_DETR", "rtdetr"), ("RF_DETR", "rfdetr"), ("SSD", "ssd"), ("OTHER", "other"),
]


def public(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("_")]


def test_constant_holders():
    assert public(ModelArchitecture) == ARCHITECTURES
    assert ModelArchitecture.__doc__ == "Constants for supported model architectures."
    assert ModelArchitecture.__bases__ == (object,) and ModelArchitecture.__module__ == "mirn_sdk.detection.kabrix"
    assert AVAILABLE_YOLOX_ARCHITECTURES == ["yolox_nano", "yolox_tiny", "yolox_l", "yolox_m", "yolox_x", "yolox_s"]
    assert public(YoloModelFilesInfo) == [("MODEL_FILE_EXTS", [".pth", ".pt", ".weights", ".tar", ".onnx"]),
                                          ("LABEL_FILE_EXTS", [".txt", ".names"]),
                                          ("EXTRA_INFO_FILE_EXTS", [".json"])]
    assert YoloModelFilesInfo.__doc__ == "File extensions for YOLO model files."
    assert public(FasterRcnnBackbone) == [("RESNET50_FPN", "faster_rcnn_resnet50"),
                                          ("RESNET101_FPN", "faster_rcnn_resnet101")]
    assert FasterRcnnBackbone.__doc__ == "Faster R-CNN backbone architectures."
    assert kabrix.logger is get_logger("KABRIX") and kabrix.get_logger is get_logger


class Recorder:
    def __init__(self):
        self.lines = []

    def warning(self, message):
        self.lines.append(("warning", message))

    def info(self, message):
        self.lines.append(("info", message))


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(kabrix, "logger", recorder)
    return recorder.lines


def default_line(name):
    return ("info", f"Could not detect architecture from model name '{name}', defaulting to 'other'")


def hint_line(hint, name):
    return ("warning", f"Base model '{hint}' not found in model name '{name}'")


@pytest.mark.parametrize("name, hint, expected, lines", [
    ("yolov5s.pt", None, "yolov5", []),
    ("rtdetr_r50vd.pth", None, "rtdetr", []),
    ("rfdetr_base.pth", None, "rfdetr", []),
    ("YOLOv4-Tiny.weights", None, "yolov4_tiny", []),
    ("yolov4.weights", None, "yolov4", []),
    ("yolov3.cfg", None, "yolov3", []),
    ("yolov3-tiny.cfg", None, "yolov3_tiny", []),
    ("yolov7-tiny.pt", None, "yolov7", []),
    ("yolov6n.onnx", None, "yolov6", []),
    ("yolov8m.pt", None, "yolov8", []),
    ("yolov9-c.pt", None, "yolo_v9", []),
    ("yolor_p6.pt", None, "yolor", []),
    ("yolox_s.pth", None, "yolox", []),
    ("yolov10n.pt", None, "other", []),
    ("yolo11n.pt", None, "other", []),
    ("yolov8_v5.pt", None, "yolov5", []),
    ("ssd_yolo.pb", None, "other", []),
    ("mobilenet_ssd_v2.pb", None, "ssd", []),
    ("classdetector.onnx", None, "ssd", []),
    ("Faster-RCNN_resnet50.onnx", None, "faster_rcnn", []),
    ("faster_model.pt", None, "other", [default_line("faster_model.pt")]),
    ("mask_rcnn.pb", None, "other", [default_line("mask_rcnn.pb")]),
    ("", None, "other", [default_line("")]),
    ("model.onnx", "yolov8", "yolov8", [hint_line("yolov8", "model.onnx")]),
    ("YOLOv8-face.pt", "yolov8", "yolov8", []),
    ("yolov5s.pt", "ssd", "ssd", [hint_line("ssd", "yolov5s.pt")]),
    ("model.onnx", "person_detection", "person_detection", [hint_line("person_detection", "model.onnx")]),
    ("yolov5s.pt", "YOLOv5", "yolov5", []),
    ("yolov5s.pt", "", "yolov5", []),
    ("yolov5s.pt", "other", "yolov5", []),
    ("best.pt", "other", "other", [default_line("best.pt")]),
])
def test_detect(log, name, hint, expected, lines):
    result = detect_model_architecture(name, hint)
    assert result == expected and type(result) is str
    assert log == lines


def not_matched(architecture, name):
    return ("warning", f"Architecture '{architecture}' not matched to model name '{name}'")


def not_defined(name):
    return ("info", f"Model architecture (other) was not defined, will try to detect from model name ({name})")


@pytest.mark.parametrize("config, name, expected, lines", [
    ({"base_model": "yolov5"}, "yolov5s.pt", "yolov5", []),
    ({}, "yolov5s.pt", "yolov5", [not_matched("other", "yolov5s.pt"), not_defined("yolov5s.pt")]),
    ({"base_model": None}, "yolov5s.pt", "yolov5", [not_matched("other", "yolov5s.pt"), not_defined("yolov5s.pt")]),
    ({"base_model": "", "x": 1}, "yolov5s.pt", "yolov5",
     [not_matched("other", "yolov5s.pt"), not_defined("yolov5s.pt")]),
    ({"base_model": 0}, "ssd.pb", "ssd", [not_matched("other", "ssd.pb"), not_defined("ssd.pb")]),
    ({}, "other_model.pt", "other", [not_defined("other_model.pt"), default_line("other_model.pt")]),
    ({"base_model": "other"}, "OTHER.pt", "other", [not_defined("OTHER.pt"), default_line("OTHER.pt")]),
    ({"base_model": "yolov8"}, "best.pt", "yolov8", [not_matched("yolov8", "best.pt")]),
    ({"base_model": "YOLOv5"}, "YOLOv5s.pt", "yolov5", [
        not_matched("YOLOv5", "YOLOv5s.pt"),
        ("info", "Undefined model architecture 'YOLOv5', will try to detect from model name (YOLOv5s.pt)")]),
    ({"base_model": "yolox_m"}, "YOLOX_M_coco.pth", "yolox_m", []),
])
def test_check(log, config, name, expected, lines):
    before = dict(config)
    result = check_model_architecture(config, name)
    assert result == expected and type(result) is str
    assert log == lines
    assert config == before


def message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


class Text(str):
    pass


@pytest.mark.parametrize("call, error, text", [
    (lambda: detect_model_architecture(None), TypeError, message("model_name", "str", "NoneType")),
    (lambda: detect_model_architecture(Text("yolov5.pt")), TypeError, message("model_name", "str", "Text")),
    (lambda: detect_model_architecture("m.pt", 5), TypeError, message("base_model", "str", "int")),
    (lambda: check_model_architecture(None, "m.pt"), TypeError, message("config", "dict", "NoneType")),
    (lambda: check_model_architecture({}, b"m.pt"), TypeError, message("model_name", "str", "bytes")),
    (lambda: check_model_architecture({"base_model": 5}, "m.pt"), TypeError,
     "'in <string>' requires string as left operand, not int"),
    (lambda: check_model_architecture({"base_model": ["yolov5"]}, "m.pt"), TypeError,
     "'in <string>' requires string as left operand, not list"),
    (lambda: check_model_architecture({"base_model": Text("yolov5")}, "yolov5.pt"), TypeError,
     "Expected str, got Text"),
])
def test_bad_arguments(log, call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == text
    if "'in <string>'" in text:
        assert log == []


def test_calls_by_keyword_and_call_shape_errors(log):
    assert detect_model_architecture(base_model="ssd", model_name="ssd.pb") == "ssd"
    assert check_model_architecture(model_name="ssd.pb", config={"base_model": "ssd"}) == "ssd"
    for call in (lambda: detect_model_architecture(), lambda: detect_model_architecture("a", None, None),
                 lambda: check_model_architecture({}), lambda: check_model_architecture({}, "a", hint="b")):
        with pytest.raises(TypeError):
            call()


def test_annotations_and_signatures():
    assert detect_model_architecture.__annotations__ == {"model_name": "str", "base_model": "Optional[str]",
                                                         "return": "str"}
    assert check_model_architecture.__annotations__ == {"config": "dict", "model_name": "str", "return": "str"}
    assert str(inspect.signature(detect_model_architecture)) == \
        "(model_name: 'str', base_model: 'Optional[str]' = None) -> 'str'"


def test_class_members_are_read_when_the_call_runs(log, monkeypatch):
    monkeypatch.setattr(ModelArchitecture, "RT_DETR", "detr2")
    monkeypatch.setattr(ModelArchitecture, "YOLOv5", "yolo_five")
    monkeypatch.setattr(ModelArchitecture, "CUSTOM", "custom_net", raising=False)
    assert detect_model_architecture("detr2_large.pt") == "detr2"
    assert detect_model_architecture("rtdetr_r50.pt") == "other"
    assert detect_model_architecture("yolov5s.pt") == "yolo_five"
    assert detect_model_architecture("m.pt", "custom_net") == "custom_net"
    assert detect_model_architecture("m.pt", "yolov5") == "other"  # no longer a valid hint
    assert check_model_architecture({"base_model": "custom_net"}, "custom_net.onnx") == "custom_net"
    monkeypatch.delattr(ModelArchitecture, "SSD")
    assert detect_model_architecture("m.pt", "ssd") == "other"


def test_a_replaced_member_that_is_not_text(log, monkeypatch):
    monkeypatch.setattr(ModelArchitecture, "YOLOv8", 8)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        detect_model_architecture("yolov8n.pt")
    monkeypatch.setattr(ModelArchitecture, "RT_DETR", None)
    with pytest.raises(TypeError):
        detect_model_architecture("model.pt")


def test_check_calls_the_module_detect_function(log, monkeypatch):
    calls = []
    monkeypatch.setattr(kabrix, "detect_model_architecture", lambda *a, **k: calls.append((a, k)) or "yolov6")
    assert check_model_architecture({"base_model": "unknown"}, "m.pt") == "yolov6"
    assert calls == [(("m.pt", "unknown"), {})]
    monkeypatch.setattr(kabrix, "detect_model_architecture", lambda *a: b"yolov6")
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        check_model_architecture({}, "m.pt")


def test_logger_errors_reach_the_caller(monkeypatch):
    class Failing:
        def warning(self, message):
            raise RuntimeError("log down")

        info = warning

    monkeypatch.setattr(kabrix, "logger", Failing())
    with pytest.raises(RuntimeError, match="log down"):
        detect_model_architecture("m.pt", "yolov8")
    with pytest.raises(RuntimeError, match="log down"):
        check_model_architecture({}, "m.pt")


def test_lines_reach_the_kit_logger(caplog):
    with caplog.at_level("INFO", logger="KABRIX"):
        assert check_model_architecture({}, "yolov5s.pt") == "yolov5"
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("KABRIX", "WARNING", "Architecture 'other' not matched to model name 'yolov5s.pt'"),
        ("KABRIX", "INFO", not_defined("yolov5s.pt")[1])]


def test_loading_fails_when_the_logger_cannot_be_made():
    code = ("import mirn_sdk.logging as l\n"
            "def broken(name):\n"
            "    raise RuntimeError('no logger for ' + name)\n"
            "l.get_logger = broken\n"
            "try:\n"
            "    import mirn_sdk.detection.kabrix\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "no logger for KABRIX"
