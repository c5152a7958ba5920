"""Status reporting."""
from .bleem import get_bleem

__all__ = ["get_bleem"]
