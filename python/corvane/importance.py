"""Parameter importance: the PED-ANOVA evaluator and get_param_importances, once the extension module
provides them."""

from corvane import _corvane

_NAMES = ("PedAnovaImportanceEvaluator", "get_param_importances")

__all__ = [name for name in _NAMES if hasattr(_corvane, name)]
globals().update({name: getattr(_corvane, name) for name in __all__})
