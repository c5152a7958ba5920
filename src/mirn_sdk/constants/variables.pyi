NODE_ID: str
NODE_TYPE: str
BASE_MODEL_DIR: str
TOKEN_FILE: str
MODEL_URL: str

class Module:
    class VideoFeed:
        type: str
    class VFVideoFile:
        type: str
    class VFUsbCamera:
        type: str
    class VFIpCamera:
        type: str

class PREFIX:
    class REDIS:
        STATUS: str
    class MQTT:
        DEBUG: str
        CLOUD: str

class KEY:
    TLWH: str
    SCORE: str
    LABEL: str
    CLASS_ID: str
    ROI_ID: str
    ROI_NAME: str

class MODEL_TYPE:
    INTERNAL: str
    TF_YOLO: str
    OPENVINO: str
    TF_LITE: str
    TensorRT: str
    TF_V1: str
    TF_V2: str
    TORCH: str
