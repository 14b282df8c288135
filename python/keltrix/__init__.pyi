from typing import Optional, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

@overload
def unwrap(phase: np.ma.MaskedArray, *, wrap_around: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., seed: Optional[int] = ..., threads: Optional[int] = ...) -> np.ma.MaskedArray: ...
@overload
def unwrap(phase: npt.ArrayLike, *, wrap_around: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., seed: Optional[int] = ..., threads: Optional[int] = ...) -> npt.NDArray[np.float32]: ...


@overload
def unwrap_stack(stack: np.ma.MaskedArray, *, axis: int = ..., seed: int = ..., wrap_around: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., threads: Optional[int] = ..., workers: Optional[int] = ..., progress: Optional[bool] = ...) -> np.ma.MaskedArray: ...
@overload
def unwrap_stack(stack: npt.ArrayLike, *, axis: int = ..., seed: int = ..., wrap_around: Union[bool, Sequence[bool]] = ..., mask: Optional[npt.ArrayLike] = ..., threads: Optional[int] = ..., workers: Optional[int] = ..., progress: Optional[bool] = ...) -> npt.NDArray[np.float32]: ...
