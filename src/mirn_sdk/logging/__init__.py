"""Logging facility of the kit: named loggers, the level switch, exception reports."""
from .logger import exception_traceback, get_logger, set_log_level

__all__ = ["exception_traceback", "get_logger", "set_log_level"]
