"""Memory diagnostics."""
from .flanx import FlanxManager

__all__ = ["FlanxManager"]
