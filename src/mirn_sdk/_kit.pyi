import inspect
from typing import Any, Dict, Optional, final

@final
class function:
    """The kit's callable type: every function and method of the package's modules."""

    __name__: str
    __qualname__: str
    __module__: str
    __doc__: Optional[str]
    __annotations__: Dict[str, str]
    __signature__: inspect.Signature
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any: ...
    def __reduce__(self, /) -> str: ...
