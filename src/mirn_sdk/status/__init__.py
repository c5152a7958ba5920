"""Status reporting."""
from .._release import pending

__all__, __getattr__ = pending(__name__, {"get_bleem": (".bleem", "get_bleem")})
