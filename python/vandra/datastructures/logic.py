"""Logic expressions of the framework."""


class BaseLogic:
    """Base class of the logic expressions: an expression is called with a
    value and tells whether the value satisfies it."""

    def __init__(self, *values):
        self.values = values

    def __call__(self, value):
        raise NotImplementedError("{} does not implement __call__.".format(type(self).__name__))
