"""Fast stand-in for the document framework's base class, for benchmarks.

Its constructor only keeps the keywords, so that timing a construction
measures the document class's own constructor, not the framework's.
"""


class Document:
    _key_fields = []

    def __init__(self, **kwargs):
        self.values = kwargs
