from typing import Any, Callable, List, Optional

get_logger: Callable[[str], Any]
logger: Any

class ModelArchitecture:
    YOLOv3: str
    YOLOv3_TINY: str
    YOLOv4: str
    YOLOv4_TINY: str
    YOLOv5: str
    YOLOv6: str
    YOLOv7: str
    YOLOv8: str
    YOLOv9: str
    YOLOR: str
    YOLOX: str
    YOLOX_NANO: str
    YOLOX_TINY: str
    YOLOX_S: str
    YOLOX_M: str
    YOLOX_L: str
    YOLOX_X: str
    MIRN_PERSON_DETECTION: str
    YOLOX_MIX: str
    FasterRCNN: str
    RT_DETR: str
    RF_DETR: str
    SSD: str
    OTHER: str

AVAILABLE_YOLOX_ARCHITECTURES: List[str]

class YoloModelFilesInfo:
    MODEL_FILE_EXTS: List[str]
    LABEL_FILE_EXTS: List[str]
    EXTRA_INFO_FILE_EXTS: List[str]

class FasterRcnnBackbone:
    RESNET50_FPN: str
    RESNET101_FPN: str

def detect_model_architecture(model_name: str, base_model: Optional[str] = None) -> str: ...
def check_model_architecture(config: dict, model_name: str) -> str: ...
