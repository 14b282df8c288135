from typing import Any, Optional, Sequence, Union

import numpy.typing as npt

# wrap_around and workers: the older spellings of periodic and items_at_once,
# kept for a release (DeprecationWarning).
def unwrap_stack(stack: Any, *, axis: int = ..., seed: int = ..., periodic: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., quality: Optional[Any] = ..., threads: Optional[int] = ..., items_at_once: Optional[int] = ..., wrap_around: Optional[Union[bool, Sequence[bool]]] = ..., workers: Optional[int] = ...) -> Any: ...
