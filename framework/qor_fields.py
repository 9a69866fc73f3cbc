"""Stand-in for the document framework's field types (keyword arguments only)."""


class Field:
    kind = object

    def __init__(self, *, description=None, unique=False):
        self.description = description
        self.unique = unique
        self.name = None

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, document, owner=None):
        if document is None:
            return self
        return document.values.get(self.name)

    def __repr__(self):
        extra = ", unique=True" if self.unique else ""
        return f"{type(self).__name__}(description={self.description!r}{extra})"


class StringField(Field):
    kind = str


class IntField(Field):
    kind = int
