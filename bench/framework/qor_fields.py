"""Fast stand-in for the document framework's field types, for benchmarks."""


class Field:
    def __init__(self, *, description=None, unique=False):
        self.description = description
        self.unique = unique


class StringField(Field):
    pass


class IntField(Field):
    pass
