from typing import Any, Dict, Literal, Mapping, Optional, Union, overload

import numpy as np

class MetaSource:
    id: Any
    type: Any
    name: Any
    source_name: Any
    source_key: Any
    output_port_idx: Any
    frame_id: Any
    ts: Any
    def __init__(
        self, src_node: Optional[Mapping[str, Any]] = None, src_output_port: Any = None, src_name: Any = None
    ) -> None: ...
    def update(self, source_info: Mapping[str, Any]) -> None: ...
    def to_dict(self) -> Dict[str, Any]: ...

class MetaModule:
    id: Any
    type: Any
    feed_port_idx: Any
    def __init__(self, cur_node: Optional[Mapping[str, Any]] = None, feed_port_idx: Any = None) -> None: ...
    def update(self, module_info: Mapping[str, Any]) -> None: ...
    def to_dict(self) -> Dict[str, Any]: ...

class MetaFrameFormat:
    encoder: Optional[str]
    with_base64: bool
    def __init__(self, **kwargs: Any) -> None: ...
    def update(self, frame_format_info: Mapping[str, Any]) -> None: ...
    def to_dict(self) -> Dict[str, Any]: ...

class Meta:
    ts: float
    module: MetaModule
    source: MetaSource
    frame_format: MetaFrameFormat
    def __init__(
        self,
        cur_node: Optional[Mapping[str, Any]],
        feed_idx: Any,
        src_node: Optional[Mapping[str, Any]],
        src_port: Any,
        src_name: Any,
    ) -> None: ...
    def update_source(self, source_info: Optional[Mapping[str, Any]] = None) -> None: ...
    def update_frame_format(self, frame_format_info: Optional[Mapping[str, Any]] = None) -> None: ...
    def update_module(self, module_info: Optional[Mapping[str, Any]] = None) -> None: ...
    def to_dict(self) -> Dict[str, Any]: ...

class MirnData:
    frame: None
    result: None
    meta: Meta
    def __init__(
        self,
        feed_idx: Any,
        cur_node: Optional[Mapping[str, Any]],
        src_node: Optional[Mapping[str, Any]] = None,
        src_port: Any = None,
        src_name: Any = None,
    ) -> None: ...
    # The envelope for the default version; a version not above 0 gives the frame's bare base64 text, or None.
    @overload
    def create_mirn_data(
        self,
        version: Literal[1] = 1,
        ext_info: Optional[Dict[str, Any]] = None,
        result: Any = None,
        frame: Optional[np.ndarray] = None,
        encoder: Optional[str] = ...,
        with_base64: Optional[bool] = False,
    ) -> Dict[str, Any]: ...
    @overload
    def create_mirn_data(
        self,
        version: Literal[0],
        ext_info: Optional[Dict[str, Any]] = None,
        result: Any = None,
        frame: Optional[np.ndarray] = None,
        encoder: Optional[str] = ...,
        with_base64: Optional[bool] = False,
    ) -> Optional[str]: ...
    @overload
    def create_mirn_data(
        self,
        version: float,
        ext_info: Optional[Dict[str, Any]] = None,
        result: Any = None,
        frame: Optional[np.ndarray] = None,
        encoder: Optional[str] = ...,
        with_base64: Optional[bool] = False,
    ) -> Union[Dict[str, Any], str, None]: ...
    # The payload with "frame" decoded for the default version; version 0 decodes bare base64 text.
    @overload
    def parse_mirn_data(
        self,
        data: Union[Dict[str, Any], bytes],
        version: Literal[1] = 1,
        encoder: Optional[str] = None,
        with_base64: Optional[bool] = None,
    ) -> Dict[str, Any]: ...
    @overload
    def parse_mirn_data(
        self,
        data: Union[str, bytes, None],
        version: Literal[0],
        encoder: Optional[str] = None,
        with_base64: Optional[bool] = None,
    ) -> Optional[np.ndarray]: ...
    @overload
    def parse_mirn_data(
        self,
        data: Union[Dict[str, Any], str, bytes, None],
        version: float,
        encoder: Optional[str] = None,
        with_base64: Optional[bool] = None,
    ) -> Union[Dict[str, Any], np.ndarray, None]: ...
