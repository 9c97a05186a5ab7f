"""Parameter importance: the PED-ANOVA evaluator and get_param_importances."""

from corvane._corvane import PedAnovaImportanceEvaluator, get_param_importances

__all__ = ["PedAnovaImportanceEvaluator", "get_param_importances"]
