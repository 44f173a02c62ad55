"""NumPy under the names of nuv's shape operations, for trees written once and
built over either library."""

import numpy as np


class NumpyViews:
    reshape = staticmethod(np.reshape)
    stack = staticmethod(np.stack)
    concatenate = staticmethod(np.concatenate)
    roll = staticmethod(np.roll)
    flip = staticmethod(np.flip)
    broadcast = staticmethod(np.broadcast_to)
    insert_axis = staticmethod(np.expand_dims)
    permute_axes = staticmethod(np.transpose)

    @staticmethod
    def slice(a, index):
        return a[index]

    @staticmethod
    def repeat(a, r, axis):
        return np.repeat(a, r, axis)

    @staticmethod
    def tile(a, r, axis):
        reps = [1] * a.ndim
        reps[axis] = r
        return np.tile(a, reps)
