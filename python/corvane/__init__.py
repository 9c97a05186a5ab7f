"""corvane: hyper-parameter optimisation.

Every class and function of the extension module ``corvane._corvane`` is re-exported here; the
exception classes that corvane raises live in ``corvane.exceptions``, parameter importance in
``corvane.importance``.
"""

from corvane import exceptions, importance
from corvane._corvane import *  # noqa: F401,F403
from corvane._corvane import __all__ as _native_all

__all__ = list(_native_all)
