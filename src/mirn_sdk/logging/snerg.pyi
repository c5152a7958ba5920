from typing import Optional, SupportsInt

class ErrorType:
    FRAME_CAPTURE: str
    REDIS_READ: str
    REDIS_WRITE: str
    INITIALIZATION: str
    HEALTH_CHECK: str
    CONNECTION: str
    CONFIGURATION: str
    PROCESSING: str
    DETECTION: str
    FILTERING: str
    QUEUE_FULL: str
    QUEUE_EMPTY: str
    MQTT: str
    GENERAL: str

class EventType:
    START: str
    STOP: str
    RESTART: str
    TRIGGER: str
    HEALTH_OK: str
    METADATA_INIT: str
    FRAME_RECEIVED: str
    FRAME_DUPLICATE: str
    DETECTION_COMPLETE: str
    GENERAL: str

class SnergGenerator:
    node_id: str
    source_idx: int
    def __init__(self, node_id: str, source_idx: SupportsInt) -> None: ...
    def generate_session_id(self, force: object = False) -> str: ...
    def generate_error_id(self, error_type: str = ...) -> str: ...
    def generate_event_id(self, event_type: str = ...) -> str: ...
    def get_session_id(self) -> Optional[str]: ...
    @staticmethod
    def format_log_with_id(message: str, snerg: str) -> str: ...
    def format_log_with_session(self, message: str) -> str: ...
