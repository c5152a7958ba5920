"""Memory diagnostics."""
from .._release import pending

__all__, __getattr__ = pending(__name__, {"FlanxManager": (".flanx", "FlanxManager")})
