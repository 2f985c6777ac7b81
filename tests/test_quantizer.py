"""The Quantizer classes: construction, the stored single-precision step,
pattern matching, immutability and identity semantics."""

import math

import numpy as np
import pytest

from morvex.compute import Quantizer


@pytest.mark.parametrize(
    "given, stored",
    [
        (0.5, 0.5),
        (0.1, 0.10000000149011612),
        (1e40, math.inf),
        (-1e40, -math.inf),
        (3, 3.0),
        (np.float32(0.25), 0.25),
        (True, 1.0),
        (1e-46, 0.0),
        (0.0, 0.0),
        (-2.0, -2.0),
    ],
)
def test_uniform_step_is_stored_in_single_precision(given, stored):
    step = Quantizer.Uniform(given).step
    assert type(step) is float and step == stored
    assert Quantizer.Uniform(step=given).step == stored


def test_uniform_nan_step_stays_nan():
    assert math.isnan(Quantizer.Uniform(float("nan")).step)


def test_class_layout():
    assert Quantizer.Uniform.__name__ == "Quantizer_Uniform"
    assert Quantizer.Lossless.__name__ == "Quantizer_Lossless"
    assert Quantizer.__doc__ is None and Quantizer.Uniform.__doc__ is None and Quantizer.Lossless.__doc__ is None
    assert Quantizer.Uniform.__text_signature__ == "(step)"
    assert Quantizer.Lossless.__text_signature__ == "()"
    assert Quantizer.Uniform.__match_args__ == ("step",)
    assert Quantizer.Lossless.__match_args__ == ()
    q = Quantizer.Lossless()
    assert isinstance(q, Quantizer) and type(q) is Quantizer.Lossless
    assert isinstance(Quantizer.Uniform(1.0), Quantizer)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Quantizer(), TypeError, "No constructor defined for Quantizer"),
        (lambda: Quantizer.Uniform("x"), TypeError, "argument 'step': must be real number, not str"),
        (lambda: Quantizer.Uniform(), TypeError,
         "Quantizer_Uniform.__new__() missing 1 required positional argument: 'step'"),
        (lambda: Quantizer.Uniform(1.0, 2.0), TypeError,
         "Quantizer_Uniform.__new__() takes 1 positional argument but 2 were given"),
        (lambda: Quantizer.Lossless(1), TypeError,
         "Quantizer_Lossless.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: Quantizer.Lossless(step=1), TypeError,
         "Quantizer_Lossless.__new__() got an unexpected keyword argument 'step'"),
        (lambda: Quantizer.Lossless()[0], IndexError, "tuple index out of range"),
        (lambda: Quantizer.Lossless()[10], IndexError, "tuple index out of range"),
        (lambda: Quantizer.Lossless()[-1], OverflowError, "can't convert negative int to unsigned"),
        (lambda: Quantizer.Lossless()["a"], TypeError,
         "argument 'idx': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == message


def test_python_subclass_cannot_be_instantiated():
    class Mine(Quantizer):
        pass

    with pytest.raises(TypeError, match="^No constructor defined for Mine$"):
        Mine()


def test_immutable_identity_values():
    u = Quantizer.Uniform(0.5)
    with pytest.raises(AttributeError):
        u.step = 1.0
    for q in (u, Quantizer.Lossless()):
        with pytest.raises(AttributeError):
            q.anything = 1
        assert not hasattr(q, "__dict__")
    assert u != Quantizer.Uniform(0.5) and u == u
    assert hash(u) == object.__hash__(u)
    assert repr(u).startswith("<Quantizer_Uniform object at ")
    assert len(Quantizer.Lossless()) == 0


def describe(q):
    match q:
        case Quantizer.Uniform(step=s) if s > 1:
            return ("big", s)
        case Quantizer.Uniform(s):
            return ("uniform", s)
        case Quantizer.Lossless():
            return ("lossless",)
    return None


def test_pattern_matching():
    assert describe(Quantizer.Uniform(0.1)) == ("uniform", 0.10000000149011612)
    assert describe(Quantizer.Uniform(4.0)) == ("big", 4.0)
    assert describe(Quantizer.Lossless()) == ("lossless",)
