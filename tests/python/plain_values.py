"""Values read back from the module, as plain Python values to compare."""

import numpy as np

import _morvenic


def plain(value, written=False):
    """Dictionary cells come back as `Dict` (a plain dict read back would
    mean the module handed out the wrong class); they, lists, numpy arrays
    and numpy scalars become plain Python values. `written` values are what
    a test wrote, where plain dicts belong."""
    assert written or not isinstance(value, dict), "dictionary values are read as Dict"
    if isinstance(value, (_morvenic.core.Dict, dict)):
        return {k: plain(v, written) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v, written) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value
