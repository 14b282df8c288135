from typing import Any, Optional

import numpy.typing as npt

def unwrap_stack(stack: Any, axis: int = ..., *, seed: int = ..., mask: Optional[npt.ArrayLike] = ..., threads: Optional[int] = ..., workers: Optional[int] = ...) -> Any: ...
