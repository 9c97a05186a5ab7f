"""corvane: hyper-parameter optimisation.

Every class and function of the extension module ``corvane._corvane`` is re-exported here, with
``InternalError``, the exception for a broken invariant inside corvane (a bug); it derives from
``BaseException`` so that ``except Exception`` does not hide it. The exception classes that corvane
raises for its callers' faults live in ``corvane.exceptions``, parameter importance in ``corvane.importance``.
"""

from corvane import exceptions as exceptions
from corvane import importance as importance
from corvane._corvane import *  # noqa: F401,F403
from corvane._corvane import __all__ as _native_all
from corvane._corvane import _internal_error_class

InternalError = _internal_error_class()
del _internal_error_class

__all__ = list(_native_all) + ["InternalError"]
