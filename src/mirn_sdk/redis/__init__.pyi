from .zorvik import Zorvik as MirnRedis

__all__ = ["MirnRedis"]
