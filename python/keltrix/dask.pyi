from typing import Any, Optional, Sequence, Union

import numpy.typing as npt

def unwrap_stack(stack: Any, axis: int = ..., *, seed: int = ..., wrap_around: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., threads: Optional[int] = ..., workers: Optional[int] = ...) -> Any: ...
