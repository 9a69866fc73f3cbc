"""The namespace of ScwVpc: the standard entries, `_key_fields`, the twelve
fields with their annotations and `__init__`, as the metaclass receives them,
and how the field steps look up, call, fail and show themselves in frames.

The fake framework records every factory call and the namespace that
`__prepare__` hands out.  Where plain Python answers the same question, the
same class written in Python (PLAIN_VPC, with the same line numbers) runs as
the oracle.
"""

import textwrap
import unittest

from scenario import PLAIN_VPC, ScenarioTest, oracle

FIELDS_PY = '''
import warnings
CALLS = []       # every field object, in the order of the calls
FAIL_AT = None   # a label whose call raises
WARN = False     # warn with stack level 2 from each call

class Field:
    def __init__(self, *args, **kwargs):
        CALLS.append(self)
        self.call = [type(self).__name__, list(args), list(kwargs.items())]
        if WARN:
            warnings.warn(kwargs.get("description"), UserWarning, stacklevel=2)
        if kwargs.get("description") == FAIL_AT:
            raise ValueError("refused " + FAIL_AT)

class StringField(Field):
    pass

class IntField(Field):
    pass
'''

ENGINE_PY = '''
PREPARE = None    # makes the namespace for ScwVpc; None: a plain dict
PREPARED = []     # every namespace handed out for ScwVpc
RECEIVED = []     # the namespace each metaclass call received

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        if name != "ScwVpc":
            return {}
        ns = {} if PREPARE is None else PREPARE()
        PREPARED.append(ns)
        return ns

    def __new__(mcls, name, bases, ns):
        if name == "ScwVpc":
            RECEIVED.append(ns)
        return super().__new__(mcls, name, bases, ns)

class Document(metaclass=Meta):
    def __init__(self, **values):
        self.values = values
'''


HEAD = '''
import sys, os, builtins, qor_fields, qor_engine

def attempt():
    """Imports vpc; the failure as [type name, text, vpc entries], or None."""
    try:
        import vpc
    except BaseException as e:
        return [type(e).__name__, str(e), vpc_entries(e)]
    return None

def failure_of_import():
    try:
        import vpc
    except BaseException as e:
        return e
    raise AssertionError("import succeeded")

def body_locals(exc):
    """The class-body frame's locals read from the traceback, or None."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "ScwVpc":
            return tb.tb_frame.f_locals
        tb = tb.tb_next
    return None

def kind(value):
    return "str" if value is str else "int" if value is int else repr(value)

def annotations(ns):
    return [[k, kind(v)] for k, v in ns["__annotations__"].items()]

def after_engine_import(action):
    """Runs action(vpc's dict) once qor_engine is imported, before the class
    statement: the module takes the builtins' __import__ at its first import."""
    real = builtins.__import__
    def hooked(name, *args):
        result = real(name, *args)
        if name == "qor_engine" and "vpc" in sys.modules:
            action(vars(sys.modules["vpc"]))
        return result
    builtins.__import__ = hooked
'''

FILES = {"qor_fields.py": FIELDS_PY, "qor_engine.py": ENGINE_PY}
ORACLE_FILES = dict(FILES, **{"vpc.py": PLAIN_VPC})

# name, line, factory, keyword arguments, annotation
FIELDS = [
    ("project_id", 9, "StringField", [["description", "Project ID"]], "str"),
    ("name", 10, "StringField", [["description", "VPC Name"]], "str"),
    ("type", 11, "StringField", [["description", "VPC Type"]], "str"),
    ("tf_state", 12, "StringField", [["description", "Terraform Job Status"]], "str"),
    ("ip_id", 14, "StringField", [["description", "Public IP ID"]], "str"),
    ("wan_ip", 15, "StringField", [["description", "Public IP"]], "str"),
    ("bastion_port", 16, "IntField", [["description", "Bastien Port"]], "int"),
    ("lan_name", 17, "StringField", [["description", "Lan Name"], ["unique", True]], "str"),
    ("lan_subnet", 18, "StringField", [["description", "Lan Subnet"]], "str"),
    ("lan_address", 19, "StringField", [["description", "Lan gateway address"]], "str"),
    ("lan_low", 20, "StringField", [["description", "Lan IP DHCP Low"]], "str"),
    ("lan_high", 21, "StringField", [["description", "Lan IP DHCP High"]], "str"),
]
FIELD_NAMES = [f[0] for f in FIELDS]
LABELS = [f[3][0][1] for f in FIELDS]
STANDARD_KEYS = ["__module__", "__doc__", "__qualname__", "__annotations__"]
KEYS = STANDARD_KEYS + ["_key_fields"] + FIELD_NAMES + ["__init__"]
DOC = "Simplest Vpc which contains a public IP and a LAN"
ANNOTATIONS = [[f[0], f[4]] for f in FIELDS]
CALLS = [[f[2], [], f[3]] for f in FIELDS]


def script(body, **settings):
    """The script: the common head, `NAME = source` lines, then the body."""
    lines = "".join(f"{name} = {source}\n" for name, source in settings.items())
    return HEAD + lines + textwrap.dedent(body)


class NamespaceTest(ScenarioTest):
    def test_namespace_the_metaclass_receives(self):
        value = self.scenario(script('''
            import vpc
            [ns] = qor_engine.RECEIVED
            report({
                "type": type(ns).__name__,
                "keys": list(ns),
                "standard": [ns["__module__"], ns["__doc__"], ns["__qualname__"]],
                # The module dict's own __name__, a new plain dict of annotations.
                "identities": [ns["__module__"] is vars(vpc)["__name__"], type(ns["__annotations__"]) is dict],
                "key_fields": [type(ns["_key_fields"]).__name__, ns["_key_fields"]],
                "annotations": annotations(ns),
                "calls": [f.call for f in qor_fields.CALLS],
                "fields": [ns[name] is field for name, field in zip(FIELD_NAMES, qor_fields.CALLS)],
                "init": [ns["__init__"] is vpc.ScwVpc.__init__, ns["__init__"].__qualname__],
                "class": [vpc.ScwVpc.__doc__, vpc.ScwVpc.__qualname__, vpc.ScwVpc.__module__],
            })
        ''', FIELD_NAMES=FIELD_NAMES), FILES)
        self.assertEqual(value, {
            "type": "dict",
            "keys": KEYS,
            "standard": ["vpc", DOC, "ScwVpc"],
            "identities": [True, True],
            "key_fields": ["list", ["project_id", "name"]],
            "annotations": ANNOTATIONS,
            "calls": CALLS,
            "fields": [True] * 12,
            "init": [True, "ScwVpc.__init__"],
            "class": [DOC, "ScwVpc", "vpc"],
        })

    def test_field_steps_match_plain_python(self):
        # From _key_fields to __init__, the namespace sees the same item
        # assignments and lookups, in the same order, as the plain class
        # body; the factories get the same calls.
        body = '''
            TRACE = []
            class Tracing(dict):
                def __setitem__(self, key, value):
                    TRACE.append(["set", key])
                    super().__setitem__(key, value)
                def __getitem__(self, key):
                    TRACE.append(["get", key])
                    return super().__getitem__(key)
            qor_engine.PREPARE = Tracing
            import vpc
            start = TRACE.index(["set", "_key_fields"])
            end = TRACE.index(["set", "__init__"])
            [ns] = qor_engine.RECEIVED
            report([TRACE[start:end + 1], [f.call for f in qor_fields.CALLS], annotations(ns),
                    ns["_key_fields"], ns["__doc__"]])
        '''
        value = self.scenario(script(body), FILES)
        self.assertEqual(value, oracle(script(body), ORACLE_FILES).value)
        steps = [["set", "_key_fields"]]
        for name, line, factory, kwargs, annotation in FIELDS:
            steps += [["get", factory], ["set", name], ["get", annotation], ["get", "__annotations__"]]
        self.assertEqual(value[0], steps + [["set", "__init__"]])
        self.assertEqual(value[1:], [CALLS, ANNOTATIONS, ["project_id", "name"], DOC])


class RunsTest(ScenarioTest):
    def test_two_names_in_one_process(self):
        # The same shared object imported as vpc and as pkg.vpc: each run
        # makes its own lists, dicts and class.
        value = self.scenario(script('''
            sys.path.append(os.path.join(os.getcwd(), "pkg"))
            SEEN = []
            qor_fields.FAIL_AT = "never"
            class Seeing(qor_fields.StringField):
                def __init__(self, **kwargs):
                    if kwargs["description"] == "Project ID":
                        SEEN.append(sys._getframe(1).f_locals)
                    super().__init__(**kwargs)
            qor_fields.StringField = Seeing
            import vpc
            import pkg.vpc
            first, second = qor_engine.RECEIVED
            a, b = vpc.ScwVpc, pkg.vpc.ScwVpc
            a._key_fields.append("extra")
            report({
                "modules": [first["__module__"], second["__module__"], a.__module__, b.__module__],
                "frame_locals": SEEN,
                "distinct": [a is not b, first["_key_fields"] is not second["_key_fields"],
                             first["__annotations__"] is not second["__annotations__"]],
                "key_fields": [a._key_fields, b._key_fields],
                "annotations": [annotations(first) == annotations(second), len(annotations(second))],
            })
        '''), dict(FILES, **{"pkg/__init__.py": ""}), module_at="pkg")
        self.assertEqual(value, {
            "modules": ["vpc", "pkg.vpc", "vpc", "pkg.vpc"],
            "frame_locals": [{"__module__": "vpc"}, {"__module__": "pkg.vpc"}],
            "distinct": [True, True, True],
            "key_fields": [["project_id", "name", "extra"], ["project_id", "name"]],
            "annotations": [True, 12],
        })

    def test_retry_after_failure(self):
        value = self.scenario(script('''
            qor_fields.FAIL_AT = "Bastien Port"
            failure = attempt()
            qor_fields.FAIL_AT = None
            import vpc
            first, second = qor_engine.PREPARED
            first["_key_fields"].append("extra")
            report([failure, len(qor_fields.CALLS), first["_key_fields"] is not second["_key_fields"],
                    vpc.ScwVpc._key_fields, annotations(second) == ANNOTATIONS, len(annotations(first))])
        ''', ANNOTATIONS=ANNOTATIONS), FILES)
        self.assertEqual(value, [["ValueError", "refused Bastien Port", [["<module vpc>", 5], ["ScwVpc", 16]]],
                                 7 + 12, True, ["project_id", "name"], True, 6])


class LookupTest(ScenarioTest):
    """Where the factories and the annotation types come from."""

    def test_factory_in_the_namespace(self):
        # Only the rows naming StringField take it from the namespace; the
        # call passes keywords only, in order, whatever kind of callable.
        cases = [
            ("function", "def Custom(*args, **kwargs):\n    MADE.append([list(args), list(kwargs.items())])"
                         "\n    return len(MADE)"),
            ("callable object", "class _C:\n    def __call__(self, *args, **kwargs):\n"
                                "        MADE.append([list(args), list(kwargs.items())])\n"
                                "        return len(MADE)\nCustom = _C()"),
            ("built-in dict", "class _D(dict):\n    def __init__(self, *args, **kwargs):\n"
                              "        super().__init__(**kwargs)\n"
                              "        MADE.append([list(args), list(kwargs.items())])\nCustom = _D"),
        ]
        text_rows = [f for f in FIELDS if f[2] == "StringField"]
        for label, custom in cases:
            with self.subTest(label):
                value = self.scenario(script("MADE = []\n" + custom + '''
qor_engine.PREPARE = lambda: {"StringField": Custom}
import vpc
[ns] = qor_engine.RECEIVED
report([MADE, [f.call for f in qor_fields.CALLS], ns["bastion_port"] is qor_fields.CALLS[0],
        [type(ns[name]).__name__ for name in FIELD_NAMES]])
''', FIELD_NAMES=FIELD_NAMES), FILES)
                made_type = {"function": "int", "callable object": "int", "built-in dict": "_D"}[label]
                self.assertEqual(value, [
                    [[[], f[3]] for f in text_rows],
                    [["IntField", [], [["description", "Bastien Port"]]]],
                    True,
                    ["IntField" if f[2] == "IntField" else made_type for f in FIELDS],
                ])

    def test_annotation_type_in_the_namespace(self):
        value = self.scenario(script('''
            qor_engine.PREPARE = lambda: {"str": "TEXT"}
            import vpc
            report(annotations(qor_engine.RECEIVED[0]))
        '''), FILES)
        self.assertEqual(value, [[f[0], "int" if f[4] == "int" else "'TEXT'"] for f in FIELDS])

    def test_rebound_str_and_int_change_nothing(self):
        # Bound in vpc's own dict and in builtins while the class statement
        # runs: the annotations still hold the interpreter's types.
        value = self.scenario(script('''
            real_str, real_int = str, int
            class FakeStr(str): pass
            class FakeInt(int): pass
            def rebind(d):
                d["str"], d["int"] = FakeStr, FakeInt
                builtins.str, builtins.int = FakeStr, FakeInt
            after_engine_import(rebind)
            try:
                import vpc
            finally:
                builtins.str, builtins.int = real_str, real_int
            report([[k, v is real_str, v is real_int] for k, v in vpc.ScwVpc.__annotations__.items()])
        '''), FILES)
        self.assertEqual(value, [[f[0], f[4] == "str", f[4] == "int"] for f in FIELDS])

    def test_factory_from_builtins_or_nowhere(self):
        template = '''
            MADE = []
            def Custom(**kwargs):
                MADE.append(kwargs["description"])
            def move(d):
                del d["StringField"]
                if IN_BUILTINS:
                    builtins.StringField = Custom
            after_engine_import(move)
            report([attempt(), MADE, [f.call[2][0][1] for f in qor_fields.CALLS]])
        '''
        text_labels = [f[3][0][1] for f in FIELDS if f[2] == "StringField"]
        cases = [
            (True, [None, text_labels, ["Bastien Port"]]),
            (False, [["NameError", "name 'StringField' is not defined",
                      [["<module vpc>", 5], ["ScwVpc", 9]]], [], []]),
        ]
        for in_builtins, expected in cases:
            with self.subTest(in_builtins=in_builtins):
                self.assertEqual(self.scenario(script(template, IN_BUILTINS=in_builtins), FILES), expected)

    def test_annotations_already_in_the_namespace(self):
        value = self.scenario(script('''
            OLD = {"old": 1}
            qor_engine.PREPARE = lambda: {"__annotations__": OLD}
            import vpc
            [ns] = qor_engine.RECEIVED
            report([ns["__annotations__"] is OLD, OLD, list(ns)[:1], len(annotations(ns))])
        '''), FILES)
        self.assertEqual(value, [False, {"old": 1}, ["__annotations__"], 12])

    def test_keyerror_subclass_means_missing(self):
        value = self.scenario(script('''
            class Missing(KeyError):
                pass
            class Namespace(dict):
                def __getitem__(self, key):
                    if key in ("StringField", "IntField", "str", "int"):
                        raise Missing(key)
                    return super().__getitem__(key)
            qor_engine.PREPARE = Namespace
            import vpc
            report([annotations(qor_engine.RECEIVED[0]), len(qor_fields.CALLS)])
        '''), FILES)
        self.assertEqual(value, [ANNOTATIONS, 12])


class FailureTest(ScenarioTest):
    PICKY = '''
        class Picky(dict):
            def __setitem__(self, key, value):
                if key == REFUSE_SET:
                    raise RuntimeError("set " + key)
                super().__setitem__(key, value)
            def __getitem__(self, key):
                if key == REFUSE_GET:
                    raise ERROR(key)
                if key in REPLACE:
                    return REPLACE[key]
                return super().__getitem__(key)
        qor_engine.PREPARE = Picky
        e = failure_of_import()
        [ns] = qor_engine.PREPARED
        report([type(e).__name__, str(e), vpc_entries(e), body_locals(e),
                list(ns), list(ns.get("__annotations__", {})), "vpc" in sys.modules])
    '''

    def test_namespace_failures(self):
        base = dict(REFUSE_SET="None", REFUSE_GET="None", ERROR="LookupError", REPLACE="{}")
        std = STANDARD_KEYS + ["_key_fields"]
        upto = lambda name: std + FIELD_NAMES[:FIELD_NAMES.index(name) + 1]
        annotated = lambda name: FIELD_NAMES[:FIELD_NAMES.index(name)]
        module_only = [["<module vpc>", 5]]
        body = lambda line: [["<module vpc>", 5], ["ScwVpc", line]]
        cases = [
            # The first four entries are made before the class-body frame.
            ("refuse __module__", dict(REFUSE_SET="'__module__'"),
             ["RuntimeError", "set __module__", module_only, None, [], []]),
            ("refuse __doc__", dict(REFUSE_SET="'__doc__'"),
             ["RuntimeError", "set __doc__", module_only, None, ["__module__"], []]),
            ("refuse __annotations__", dict(REFUSE_SET="'__annotations__'"),
             ["RuntimeError", "set __annotations__", module_only, None, STANDARD_KEYS[:3], []]),
            # In the class-body frame, whose locals read back empty: the
            # __class__ cell is still empty.
            ("refuse _key_fields", dict(REFUSE_SET="'_key_fields'"),
             ["RuntimeError", "set _key_fields", body(7), {}, STANDARD_KEYS, []]),
            ("refuse a field", dict(REFUSE_SET="'wan_ip'"),
             ["RuntimeError", "set wan_ip", body(15), {}, upto("tf_state") + ["ip_id"], annotated("wan_ip")]),
            ("refuse __init__", dict(REFUSE_SET="'__init__'"),
             ["RuntimeError", "set __init__", body(23), {}, std + FIELD_NAMES, FIELD_NAMES]),
            # Lookups failing with anything but KeyError.
            ("factory lookup raises", dict(REFUSE_GET="'StringField'"),
             ["LookupError", "StringField", body(9), {}, std, []]),
            ("annotation type lookup raises", dict(REFUSE_GET="'int'", ERROR="RuntimeError"),
             ["RuntimeError", "int", body(16), {}, upto("bastion_port"), annotated("bastion_port")]),
            ("__annotations__ missing", dict(REFUSE_GET="'__annotations__'", ERROR="KeyError"),
             ["NameError", "name '__annotations__' is not defined", body(9), {}, upto("project_id"), []]),
            ("__annotations__ lookup raises", dict(REFUSE_GET="'__annotations__'", ERROR="OSError"),
             ["OSError", "__annotations__", body(9), {}, upto("project_id"), []]),
            ("__annotations__ a tuple", dict(REPLACE="{'__annotations__': ()}"),
             ["TypeError", "'tuple' object does not support item assignment", body(9), {},
              upto("project_id"), []]),
            ("factory not callable", dict(REPLACE="{'StringField': 42}"),
             ["TypeError", "'int' object is not callable", body(9), {}, std, []]),
        ]
        for label, settings, expected in cases:
            with self.subTest(label):
                value = self.scenario(script(self.PICKY, **dict(base, **settings)), FILES)
                self.assertEqual(value, expected + [False])

    def test_name_error_context(self):
        # The NameError carries the exception being handled as its context,
        # not the KeyError that stood for the missing key.
        value = self.scenario(script('''
            class Namespace(dict):
                def __getitem__(self, key):
                    if key == "__annotations__":
                        raise KeyError(key)
                    return super().__getitem__(key)
            qor_engine.PREPARE = Namespace
            try:
                raise ZeroDivisionError("outer")
            except ZeroDivisionError:
                e = failure_of_import()
            report([type(e).__name__, repr(e.__context__)])
        '''), FILES)
        self.assertEqual(value, ["NameError", "ZeroDivisionError('outer')"])

    FACTORY_FAILS = '''
        qor_fields.FAIL_AT = FAIL_AT
        e = failure_of_import()
        entries, seen = [], False
        for name, file, line in tb_entries(e):
            seen = seen or file == VPC_FILE
            if seen:
                entries.append(["vpc" if file == VPC_FILE else os.path.basename(file), line])
        ns = qor_engine.PREPARED[0] if qor_engine.PREPARED else None
        report([type(e).__name__, str(e), entries, vpc_entries(e),
                ns is not None and list(ns)[5:], ns is not None and list(ns["__annotations__"])])
    '''

    def test_factory_raises(self):
        for name, line, *_ in FIELDS[6:8]:
            label = LABELS[FIELD_NAMES.index(name)]
            with self.subTest(name):
                settings = dict(FAIL_AT=repr(label))
                value = self.scenario(script(self.FACTORY_FAILS, **settings), FILES)
                made = FIELD_NAMES[:FIELD_NAMES.index(name)]
                self.assertEqual(value[:2], ["ValueError", "refused " + label])
                self.assertEqual(value[3], [["<module vpc>", 5], ["ScwVpc", line]])
                self.assertEqual(value[4:], [made, made])
                self.assertEqual([e[:1] for e in value[2]], [["vpc"], ["vpc"], ["qor_fields.py"]])
                # The same entries, with the factory's own last, as plain Python.
                plain = oracle(script(self.FACTORY_FAILS, **settings), ORACLE_FILES).value
                self.assertEqual(value[2], plain[2])

    def test_factory_without_unique(self):
        # A StringField that takes no `unique`: its own TypeError at line 17,
        # after the seven rows before lan_name.
        body = '''
            class StringField(qor_fields.Field):
                def __init__(self, *, description):
                    super().__init__(description=description)
            qor_fields.StringField = StringField
            e = failure_of_import()
            report([type(e).__name__, str(e), [l for n, f, l in tb_entries(e) if f == VPC_FILE],
                    [f.call[2][0][1] for f in qor_fields.CALLS]])
        '''
        value = self.scenario(script(body), FILES)
        self.assertEqual(value, ["TypeError", "StringField.__init__() got an unexpected keyword argument 'unique'",
                                 [5, 17], LABELS[:7]])
        self.assertEqual(value, oracle(script(body), ORACLE_FILES).value)


class FramesTest(ScenarioTest):
    def test_what_a_factory_sees(self):
        body = '''
            SEEN = []
            class Seeing(qor_fields.Field):
                def __init__(self, **kwargs):
                    f = sys._getframe(1)
                    SEEN.append([f.f_code.co_name, f.f_code.co_filename == VPC_FILE, f.f_lineno,
                                 f.f_back.f_code.co_filename == VPC_FILE, f.f_back.f_lineno,
                                 f.f_globals is vars(sys.modules["vpc"])])
                    if IS_MODULE:
                        SEEN[-1] += [f.f_locals, f.f_back.f_code.co_name]
                    super().__init__(**kwargs)
            qor_fields.StringField = qor_fields.IntField = Seeing
            import vpc
            report(SEEN)
        '''
        value = self.scenario(script(body, IS_MODULE=True), FILES)
        self.assertEqual(value, [["ScwVpc", True, f[1], True, 5, True, {"__module__": "vpc"}, "<module vpc>"]
                                 for f in FIELDS])
        plain = oracle(script(body, IS_MODULE=False), ORACLE_FILES).value
        self.assertEqual([v[:6] for v in value], plain)

    def test_frames_of_namespace_operations(self):
        # Each item assignment and lookup sees its caller's frame: the module
        # frame for the first four entries, then the class-body frame, whose
        # line moves to a field's line only for the factory call.
        value = self.scenario(script('''
            TRACE = []
            def caller(op, key):
                f = sys._getframe(2)
                TRACE.append([op, key, f.f_code.co_name, f.f_lineno])
            class Tracing(dict):
                def __setitem__(self, key, value):
                    caller("set", key)
                    super().__setitem__(key, value)
                def __getitem__(self, key):
                    caller("get", key)
                    return super().__getitem__(key)
            qor_engine.PREPARE = Tracing
            import vpc
            report(TRACE)
        '''), FILES)
        expected = [["set", key, "<module vpc>", 5] for key in STANDARD_KEYS]
        expected.append(["set", "_key_fields", "ScwVpc", 5])
        previous = 5
        for name, line, factory, kwargs, annotation in FIELDS:
            expected += [["get", factory, "ScwVpc", previous], ["set", name, "ScwVpc", line],
                         ["get", annotation, "ScwVpc", line], ["get", "__annotations__", "ScwVpc", line]]
            previous = line
        expected.append(["set", "__init__", "ScwVpc", 21])
        self.assertEqual(value, expected)

    def test_warning_from_a_factory(self):
        body = '''
            import warnings
            qor_fields.WARN = True
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import vpc
            report([[str(w.message), w.filename == VPC_FILE, w.lineno] for w in caught])
        '''
        value = self.scenario(script(body), FILES)
        self.assertEqual(value, [[label, True, f[1]] for label, f in zip(LABELS, FIELDS)])
        self.assertEqual(value, oracle(script(body), ORACLE_FILES).value)


if __name__ == "__main__":
    unittest.main()
