"""Stand-in for the document framework's base class."""


class DocumentMeta(type):
    def __new__(mcls, name, bases, namespace):
        cls = super().__new__(mcls, name, bases, namespace)
        fields = {}
        for base in reversed(cls.__mro__[1:]):
            fields.update(getattr(base, "fields", {}))
        for key, value in namespace.items():
            if hasattr(value, "description") and hasattr(value, "unique"):
                fields[key] = value
        cls.fields = fields
        return cls


class Document(metaclass=DocumentMeta):
    _key_fields = []

    def __init__(self, **values):
        self.values = dict(values)

    def key(self):
        return tuple(self.values.get(name) for name in self._key_fields)

    def __repr__(self):
        shown = ", ".join(f"{k}={v!r}" for k, v in self.values.items())
        return f"{type(self).__name__}({shown})"
