from .variables import (
    BASE_MODEL_DIR,
    KEY,
    MODEL_TYPE,
    MODEL_URL,
    NODE_ID,
    NODE_TYPE,
    PREFIX,
    TOKEN_FILE,
    Module,
)

__all__ = [
    "BASE_MODEL_DIR", "KEY", "MODEL_TYPE", "MODEL_URL", "NODE_ID", "NODE_TYPE",
    "PREFIX", "TOKEN_FILE", "Module",
]
