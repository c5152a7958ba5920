from .logger import exception_traceback, get_logger, set_log_level

__all__ = ["exception_traceback", "get_logger", "set_log_level"]
