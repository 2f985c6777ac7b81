import numpy as np

import morvex.compute as mc


def test_forward_example():
    x = np.arange(1, 9, dtype=np.int32)
    assert mc.fwd_dwt_txfm_1d(x).tolist() == [2, 3, 5, 8, 0, 0, 0, 4]
    assert x.tolist() == list(range(1, 9))
