from .flow import FlowAPIWrapper as MirnFlow

__all__ = ["MirnFlow"]
