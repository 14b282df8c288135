from typing import Optional, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

@overload
def unwrap(phase: np.ma.MaskedArray, *, mask: Optional[npt.ArrayLike] = ..., seed: Optional[int] = ..., threads: Optional[int] = ...) -> np.ma.MaskedArray: ...
@overload
def unwrap(phase: npt.ArrayLike, *, mask: Optional[npt.ArrayLike] = ..., seed: Optional[int] = ..., threads: Optional[int] = ...) -> npt.NDArray[np.float32]: ...
