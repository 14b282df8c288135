from typing import Optional, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

class FoldedInputWarning(UserWarning): ...

__version__: str

# wrap_around and workers: the older spellings of periodic and items_at_once,
# kept for a release (DeprecationWarning).

@overload
def unwrap(phase: np.ma.MaskedArray, *, periodic: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., seed: Optional[int] = ..., threads: Optional[int] = ..., progress: Optional[bool] = ..., wrap_around: Optional[Union[bool, Sequence[bool]]] = ...) -> np.ma.MaskedArray: ...
@overload
def unwrap(phase: npt.ArrayLike, *, periodic: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., seed: Optional[int] = ..., threads: Optional[int] = ..., progress: Optional[bool] = ..., wrap_around: Optional[Union[bool, Sequence[bool]]] = ...) -> npt.NDArray[np.float32]: ...


@overload
def unwrap_stack(stack: np.ma.MaskedArray, *, axis: int = ..., seed: int = ..., periodic: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., threads: Optional[int] = ..., items_at_once: Optional[int] = ..., progress: Optional[bool] = ..., wrap_around: Optional[Union[bool, Sequence[bool]]] = ..., workers: Optional[int] = ...) -> np.ma.MaskedArray: ...
@overload
def unwrap_stack(stack: npt.ArrayLike, *, axis: int = ..., seed: int = ..., periodic: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., threads: Optional[int] = ..., items_at_once: Optional[int] = ..., progress: Optional[bool] = ..., wrap_around: Optional[Union[bool, Sequence[bool]]] = ..., workers: Optional[int] = ...) -> npt.NDArray[np.float32]: ...
