"""The class statement of ScwVpc: bases, metaclass, __prepare__, __orig_bases__,
the metaclass call, the __class__ cell, the binding and the pending-work check.

Most scenarios keep the stand-in fields and rebind `qor_engine.Document` in
the script before `import vpc`; `probe.py` holds the recording pieces.
"""

import textwrap
import unittest

from scenario import ScenarioTest, oracle

# Recording metaclass and a recording "metaclass" for bases that are not
# classes (the type of such a base is what the statement calls).
PROBE = '''
CALLS = []      # [metaclass, name, bases, namespace, keywords] per class creation
RECEIVED = []   # what each __mro_entries__ was called with

class RecordingMeta(type):
    def __new__(mcls, name, bases, ns, **kwargs):
        CALLS.append([mcls, name, bases, ns, kwargs])
        return super().__new__(mcls, name, bases, ns)

class B(metaclass=RecordingMeta):
    pass

class SubMeta(RecordingMeta):
    pass

class D(metaclass=SubMeta):
    pass

class OtherMeta(type):
    pass

class C(metaclass=OtherMeta):
    pass

class Probe:
    """An object that is not a class; its type takes the metaclass call."""
    def __init__(self, *args, **kwargs):
        if args or kwargs:
            CALLS.append([type(self), *args, kwargs])

def scw_calls():
    return [c for c in CALLS if c[1] == "ScwVpc"]

def attempt():
    """Imports vpc; the failure as [type name, text, vpc entries], or None."""
    try:
        import vpc
    except BaseException as e:
        return [type(e).__name__, str(e), vpc_entries(e)]
    return None
'''

# Makes the prelude's vpc_entries reachable from probe.attempt.
HEAD = '''
import sys, qor_engine, probe
probe.vpc_entries = vpc_entries
from probe import *
'''

FILES = {"probe.py": PROBE}

CONFLICT = ("metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases")


def scenario_script(body, **settings):
    """The script: the common head, `NAME = source` lines, then the body."""
    lines = "".join(f"{name} = {source}\n" for name, source in settings.items())
    return HEAD + lines + textwrap.dedent(body)


class ClassDocumentTest(ScenarioTest):
    """`Document` is a class: no resolution, its type is the metaclass."""

    SCRIPT = '''
        PREPARED = []
        class Meta(RecordingMeta):
            if OWN_PREPARE:
                @classmethod
                def __prepare__(mcls, name, bases, **kwargs):
                    ns = {}
                    if name == "ScwVpc":
                        PREPARED.append([name, bases, kwargs, ns])
                    return ns
        class Document(metaclass=Meta):
            @classmethod
            def __mro_entries__(cls, bases):
                raise AssertionError("consulted")
        qor_engine.Document = Document
        import vpc
        [[meta, name, bases, ns, kwargs]] = scw_calls()
        out = {
            "meta": meta is Meta, "name": name, "bases": bases == (Document,),
            "ns_type": type(ns).__name__, "kwargs": kwargs,
            "orig_bases": "__orig_bases__" in ns, "classcell": "__classcell__" in ns,
            "bound": vpc.ScwVpc is Document.__subclasses__()[0],
            "cell": vpc.ScwVpc.__init__.__closure__[0].cell_contents is vpc.ScwVpc,
            "init": ns["__init__"] is vpc.ScwVpc.__init__,
        }
        if OWN_PREPARE:
            [[pname, pbases, pkwargs, pns]] = PREPARED
            out["prepare"] = [pname, pbases is bases, pkwargs, pns is ns]
        report(out)
    '''

    def test_class_document(self):
        common = {"meta": True, "name": "ScwVpc", "bases": True, "ns_type": "dict", "kwargs": {},
                  "orig_bases": False, "classcell": False, "bound": True, "cell": True, "init": True}
        for own in (False, True):
            with self.subTest(own_prepare=own):
                value = self.scenario(scenario_script(self.SCRIPT, OWN_PREPARE=own), FILES)
                expected = dict(common)
                if own:
                    expected["prepare"] = ["ScwVpc", True, {}, True]
                self.assertEqual(value, expected)


class MroEntriesTest(ScenarioTest):
    """`Document` bound to an object that is not a class."""

    SUCCESS = '''
        class Doc(Probe):
            def __mro_entries__(self, bases):
                RECEIVED.append(bases)
                return ENTRIES(self, bases)
        doc = qor_engine.Document = Doc()
        if IN_INSTANCE:
            # Only in the instance's own dict: called without binding.
            del Doc.__mro_entries__
            def entries(bases):
                RECEIVED.append(bases)
                return [B]
            doc.__mro_entries__ = entries
        import vpc
        [[meta, name, bases, ns, kwargs]] = scw_calls()
        [declared] = RECEIVED
        report({
            "declared": [type(declared).__name__, len(declared), declared[0] is doc],
            "meta": meta.__name__,
            "bases": ["doc" if b is doc else b.__name__ for b in bases],
            "orig_bases_is_declared": ns.get("__orig_bases__") is declared,
            "last_keys": list(ns)[-2:], "kwargs": kwargs,
            "bound": ns["__init__"].__closure__[0].cell_contents is vpc.ScwVpc,
        })
    '''

    def test_resolved_bases(self):
        declared = ["tuple", 1, True]
        cases = [
            # Any iterable will do, not only a tuple.
            ("list holding B", "lambda self, bases: [B]",
             {"meta": "RecordingMeta", "bases": ["B"],
              "orig_bases_is_declared": True, "last_keys": ["__init__", "__orig_bases__"]}),
            ("generator of B", "lambda self, bases: (b for b in [B])",
             {"meta": "RecordingMeta", "bases": ["B"],
              "orig_bases_is_declared": True, "last_keys": ["__init__", "__orig_bases__"]}),
            # The same object comes back: the bases count as unchanged.
            ("the declared tuple", "lambda self, bases: bases",
             {"meta": "Doc", "bases": ["doc"],
              "orig_bases_is_declared": False, "last_keys": ["lan_high", "__init__"]}),
            ("a new tuple of the same object", "lambda self, bases: (self,)",
             {"meta": "Doc", "bases": ["doc"],
              "orig_bases_is_declared": False, "last_keys": ["lan_high", "__init__"]}),
            ("a list of the same object", "lambda self, bases: [self]",
             {"meta": "Doc", "bases": ["doc"],
              "orig_bases_is_declared": False, "last_keys": ["lan_high", "__init__"]}),
            # A later base whose metaclass derives from the candidate wins.
            ("metaclass from a later base", "lambda self, bases: [B, D]",
             {"meta": "SubMeta", "bases": ["B", "D"],
              "orig_bases_is_declared": True, "last_keys": ["__init__", "__orig_bases__"]}),
            ("metaclass from the first base", "lambda self, bases: [D, B]",
             {"meta": "SubMeta", "bases": ["D", "B"],
              "orig_bases_is_declared": True, "last_keys": ["__init__", "__orig_bases__"]}),
            ("method in the instance dict", "None",
             {"meta": "RecordingMeta", "bases": ["B"],
              "orig_bases_is_declared": True, "last_keys": ["__init__", "__orig_bases__"]}),
        ]
        for label, entries, expected in cases:
            with self.subTest(label):
                value = self.scenario(scenario_script(self.SUCCESS, ENTRIES=entries,
                                                      IN_INSTANCE=entries == "None"), FILES)
                expected = dict(expected, declared=declared, kwargs={}, bound=True)
                self.assertEqual(value, expected)

    def test_empty_entries_make_a_plain_type(self):
        script = scenario_script('''
            class Doc(Probe):
                def __mro_entries__(self, bases):
                    return ()
            doc = qor_engine.Document = Doc()
            %s
            report([type(ScwVpc).__name__, [b.__name__ for b in ScwVpc.__bases__],
                    len(ScwVpc.__orig_bases__), ScwVpc.__orig_bases__[0] is doc])
        ''')
        value = self.scenario(script % "from vpc import ScwVpc", FILES)
        self.assertEqual(value, ["type", ["object"], 1, True])
        plain = oracle(script % "class ScwVpc(doc): pass", FILES).value
        self.assertEqual(value, plain)

    def test_failures(self):
        cases = [
            ("result not iterable", "def __mro_entries__(self, bases):\n    return 5",
             ["TypeError", "'int' object is not iterable"]),
            ("__iter__ returns a non-iterator",
             "def __mro_entries__(self, bases):\n"
             "    class Odd:\n"
             "        def __iter__(self): return 5\n"
             "    return Odd()",
             ["TypeError", "iter() returned non-iterator of type 'int'"]),
            ("iteration raises",
             "def __mro_entries__(self, bases):\n"
             "    def gen():\n"
             "        yield B\n"
             "        raise LookupError('third')\n"
             "    return gen()",
             ["LookupError", "third"]),
            ("call raises", "def __mro_entries__(self, bases):\n    raise ValueError('entries')",
             ["ValueError", "entries"]),
            # Found on the type by the generic lookup, so present; the value
            # is then produced by an ordinary lookup, which raises.
            ("property raising",
             "@property\ndef __mro_entries__(self):\n    raise RuntimeError('no entries')",
             ["RuntimeError", "no entries"]),
            ("metaclass conflict", "def __mro_entries__(self, bases):\n    return [B, C]",
             ["TypeError", CONFLICT]),
            ("not callable", "__mro_entries__ = 5", ["TypeError", "'int' object is not callable"]),
            # The result is taken as list.extend takes it, length hint included.
            ("length hint raises",
             "def __mro_entries__(self, bases):\n"
             "    class Hinted:\n"
             "        def __iter__(self): return iter([B])\n"
             "        def __length_hint__(self): raise OSError('hint')\n"
             "    return Hinted()",
             ["OSError", "hint"]),
        ]
        for label, method, error in cases:
            with self.subTest(label):
                body = "class Doc(Probe):\n" + "".join("    " + l + "\n" for l in method.splitlines())
                value = self.scenario(scenario_script(body + '''
qor_engine.Document = Doc()
failure = attempt()
report([failure, "vpc" in sys.modules, scw_calls()])
'''), FILES)
                self.assertEqual(value, [error + [[["<module vpc>", 5]]], False, []])

    def test_conflict_message_matches_the_interpreter(self):
        value = oracle(scenario_script('''
            try:
                class ScwVpc(B, C): pass
            except TypeError as e:
                report(str(e))
        '''), FILES).value
        self.assertEqual(value, CONFLICT)

    def test_lookup_errors_hide_mro_entries(self):
        # The presence test drops whatever the lookup raises: the object is
        # then an ordinary base, and its type is called as the metaclass.
        value = self.scenario(scenario_script('''
            class Doc(Probe):
                def __getattribute__(self, name):
                    if name == "__mro_entries__":
                        raise RuntimeError("lookup")
                    return super().__getattribute__(name)
                def __mro_entries__(self, bases):
                    raise AssertionError("called")
            doc = qor_engine.Document = Doc()
            import vpc
            [[meta, name, bases, ns, kwargs]] = scw_calls()
            report([meta is Doc, bases == (doc,) and bases[0] is doc, "__orig_bases__" in ns,
                    vpc.ScwVpc.__class__ is Doc])
        '''), FILES)
        self.assertEqual(value, [True, True, False, True])


class OrigBasesTest(ScenarioTest):
    """`__orig_bases__`: stored when the resolved bases differ from the declared."""

    SCRIPT = '''
        EQ = []
        class Resolved(Probe):
            def __eq__(self, other):
                EQ.append(["resolved", other is doc])
                return RESULT(other)
            __hash__ = object.__hash__
        class Doc(Probe):
            def __eq__(self, other):
                EQ.append(["declared", other.__class__.__name__])
                return NotImplemented
            __hash__ = object.__hash__
            def __mro_entries__(self, bases):
                return ENTRIES(self)
        doc = qor_engine.Document = Doc()
        failure = attempt()
        calls = scw_calls()
        stored = "__orig_bases__" in calls[0][3] if calls else None
        report([failure, stored, EQ])
    '''

    def run_case(self, entries, result="lambda other: NotImplemented"):
        return self.scenario(scenario_script(self.SCRIPT, ENTRIES=entries, RESULT=result), FILES)

    def test_comparison(self):
        cases = [
            # The resolved base is on the left, the declared one reflected;
            # NotImplemented both ways falls back to identity: not equal.
            ("not equal", "lambda self: [Resolved()]", "lambda other: NotImplemented",
             [None, True, [["resolved", True], ["declared", "Resolved"]]]),
            ("equal", "lambda self: [Resolved()]", "lambda other: True",
             [None, False, [["resolved", True]]]),
            ("false result", "lambda self: [Resolved()]", "lambda other: 0",
             [None, True, [["resolved", True]]]),
            # The same object is never compared.
            ("same object", "lambda self: [self]", "None", [None, False, []]),
            # Lengths differ: decided without comparing any item.
            ("two bases", "lambda self: [B, RecordingMeta('B2', (), {})]", "None",
             [None, True, []]),
        ]
        for label, entries, result, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.run_case(entries, result), expected)

    def test_comparison_failures(self):
        cases = [
            ("__eq__ raises", "lambda other: 1 / 0", ["ZeroDivisionError", "division by zero"]),
            ("truth test raises",
             "lambda other: type('Bad', (), {'__bool__': lambda s: 1 / 0})()",
             ["ZeroDivisionError", "division by zero"]),
        ]
        for label, result, error in cases:
            with self.subTest(label):
                value = self.run_case("lambda self: [Resolved()]", result)
                self.assertEqual(value, [error + [[["<module vpc>", 5]]], None, [["resolved", True]]])

    def test_store_refused(self):
        value = self.scenario(scenario_script('''
            class Namespace(dict):
                def __setitem__(self, key, value):
                    if key == "__orig_bases__":
                        raise PermissionError("orig")
                    super().__setitem__(key, value)
            class Meta(RecordingMeta):
                @classmethod
                def __prepare__(mcls, name, bases):
                    return Namespace()
            class Base(metaclass=Meta):
                pass
            class Doc(Probe):
                def __mro_entries__(self, bases):
                    return [Base]
            qor_engine.Document = Doc()
            report([attempt(), scw_calls()])
        '''), FILES)
        self.assertEqual(value, [["PermissionError", "orig", [["<module vpc>", 5]]], []])


class PrepareTest(ScenarioTest):
    """`__prepare__` and the mapping test of its result."""

    def meta_script(self, prepare, extra=""):
        return scenario_script(f'''
class Meta(RecordingMeta):
    @classmethod
    def __prepare__(mcls, name, bases):
        return {prepare} if name == "ScwVpc" else {{}}
{extra}
class Document(metaclass=Meta):
    pass
qor_engine.Document = Document
report([attempt(), scw_calls()])
''')

    def test_result_without_getitem(self):
        long_name = "N" * 300
        cases = [
            ("int", "42", "", "Meta.__prepare__() must return a mapping, not int"),
            # Neither name is shortened.
            ("long namespace type name", f"type({long_name!r}, (), {{}})()", "",
             f"Meta.__prepare__() must return a mapping, not {long_name}"),
            ("long metaclass name", "42", f"Meta.__name__ = {long_name!r}",
             f"{long_name}.__prepare__() must return a mapping, not int"),
            # The presence test drops the lookup's error, whatever the type's
            # mapping slot says.
            ("__getitem__ hidden by __getattribute__",
             "type('Hidden', (), {'__getitem__': lambda s, k: 1, "
             "'__getattribute__': lambda s, n: 1 / 0})()", "",
             "Meta.__prepare__() must return a mapping, not Hidden"),
        ]
        for label, prepare, extra, message in cases:
            with self.subTest(label):
                value = self.scenario(self.meta_script(prepare, extra), FILES)
                self.assertEqual(value, [["TypeError", message, [["<module vpc>", 5]]], []])

    def test_int_message_matches_the_interpreter(self):
        value = oracle(scenario_script('''
            class Meta(type):
                @classmethod
                def __prepare__(mcls, name, bases):
                    return 42
            try:
                class ScwVpc(metaclass=Meta): pass
            except TypeError as e:
                report(str(e))
        '''), FILES).value
        self.assertEqual(value, "Meta.__prepare__() must return a mapping, not int")

    def test_name_lookups_of_the_message(self):
        # Each __name__ is read through the type of its object: the
        # metaclass's through NameMeta, the namespace type's through NsMeta.
        template = '''
class NameMeta(type):
    def __getattribute__(cls, name):
        if name == "__name__" and META_NAME is not None:
            return META_NAME()
        return super().__getattribute__(name)
class NsMeta(type):
    def __getattribute__(cls, name):
        if name == "__name__" and NS_NAME is not None:
            return NS_NAME()
        return super().__getattribute__(name)
class Namespace(metaclass=NsMeta):
    pass
class Meta(type, metaclass=NameMeta):
    @classmethod
    def __prepare__(mcls, name, bases):
        return Namespace() if name == "ScwVpc" else {}
class Document(metaclass=Meta):
    pass
qor_engine.Document = Document
report(attempt())
'''
        def fails(error):
            return f"lambda: (_ for _ in ()).throw({error})"
        cases = [
            ("metaclass without a name", dict(META_NAME=fails("AttributeError('gone')")),
             ["TypeError", "<metaclass>.__prepare__() must return a mapping, not Namespace"]),
            ("metaclass name lookup raises", dict(META_NAME=fails("RuntimeError('meta name')")),
             ["RuntimeError", "meta name"]),
            # Converted with str.
            ("names that are not str", dict(META_NAME="lambda: 7", NS_NAME="lambda: ('a', 1)"),
             ["TypeError", "7.__prepare__() must return a mapping, not ('a', 1)"]),
            # No fallback for the namespace type's name.
            ("namespace type without a name", dict(NS_NAME=fails("AttributeError('gone')")),
             ["AttributeError", "gone"]),
            ("namespace type name lookup raises", dict(NS_NAME=fails("OSError('ns name')")),
             ["OSError", "ns name"]),
        ]
        for label, names, expected in cases:
            with self.subTest(label):
                settings = dict(dict(META_NAME="None", NS_NAME="None"), **names)
                value = self.scenario(scenario_script(template, **settings), FILES)
                self.assertEqual(value, expected + [[["<module vpc>", 5]]])

    def test_getitem_from_getattr_passes_the_test(self):
        # Found by the presence test, though the type has no mapping slot:
        # the namespace then refuses the first entry.
        value = self.scenario(self.meta_script(
            "type('Loose', (), {'__getattr__': lambda s, n: (lambda k: 1)})()"), FILES)
        self.assertEqual(value, [["TypeError", "'Loose' object does not support item assignment",
                                  [["<module vpc>", 5]]], []])

    def test_list_namespace(self):
        # A list has __getitem__; the list's own error comes from the first
        # entry, made before the class-body frame exists.
        value = self.scenario(self.meta_script("[]"), FILES)
        self.assertEqual(value, [["TypeError", "list indices must be integers or slices, not str",
                                  [["<module vpc>", 5]]], []])

    def test_prepare_raises(self):
        value = self.scenario(self.meta_script("1 / 0"), FILES)
        self.assertEqual(value, [["ZeroDivisionError", "division by zero", [["<module vpc>", 5]]], []])

    def test_prepare_lookup_error_gives_a_new_dict(self):
        # The lookup of __prepare__ on the metaclass goes through the
        # metaclass's own type; its error is dropped by the presence test.
        value = self.scenario(scenario_script('''
            PREPARED = []
            HIDE = False
            class HideMeta(type):
                def __getattribute__(cls, name):
                    if HIDE and name == "__prepare__":
                        raise RuntimeError("no prepare")
                    return super().__getattribute__(name)
            class Meta(RecordingMeta, metaclass=HideMeta):
                @classmethod
                def __prepare__(mcls, name, bases):
                    PREPARED.append(name)
                    return {}
            class Document(metaclass=Meta):
                pass
            PREPARED.clear()
            HIDE = True
            qor_engine.Document = Document
            import vpc
            [[meta, name, bases, ns, kwargs]] = scw_calls()
            report([type(ns).__name__, list(ns)[:2], PREPARED, isinstance(vpc.ScwVpc, Meta)])
        '''), FILES)
        self.assertEqual(value, ["dict", ["__module__", "__doc__"], [], True])


class MetaclassCallTest(ScenarioTest):
    """The metaclass call, the `__class__` cell and the binding."""

    def test_hooks_see_an_empty_cell(self):
        value = self.scenario(scenario_script('''
            import qor_fields
            SEEN = []
            def cell_state(where, ns):
                cell = ns["__init__"].__closure__[0]
                try:
                    cell.cell_contents
                except ValueError as e:
                    state = str(e)
                else:
                    state = "filled"
                SEEN.append([where, state, "ScwVpc" in vars(sys.modules["vpc"])])
            class Meta(type):
                def __new__(mcls, name, bases, ns):
                    if name == "ScwVpc":
                        cell_state("before", ns)
                        Meta.ns = ns
                    cls = super().__new__(mcls, name, bases, ns)
                    if name == "ScwVpc":
                        cell_state("after", ns)
                        try:
                            cls(name="early")
                        except NameError as e:
                            SEEN.append([type(e).__name__, str(e), vpc_entries(e)])
                    return cls
            class Document(metaclass=Meta):
                def __init_subclass__(cls):
                    cell_state("__init_subclass__", Meta.ns)
                def __init__(self, **values):
                    self.values = values
            class Field(qor_fields.StringField):
                def __set_name__(self, owner, name):
                    super().__set_name__(owner, name)
                    if name == "project_id":
                        cell_state("__set_name__", Meta.ns)
            qor_fields.StringField = Field
            qor_engine.Document = Document
            import vpc
            cell = vpc.ScwVpc.__init__.__closure__[0]
            report([SEEN, cell.cell_contents is vpc.ScwVpc, vpc.ScwVpc(name="late").values])
        '''), FILES)
        empty = "Cell is empty"
        self.assertEqual(value, [
            [["before", empty, False], ["__set_name__", empty, False], ["__init_subclass__", empty, False],
             ["after", empty, False],
             ["NameError", "free variable '__class__' referenced before assignment in enclosing scope",
              [["__init__", 26]]]],
            True, {"name": "late", "lan_name": "late"}])

    def test_metaclass_returns_a_non_class(self):
        value = self.scenario(scenario_script('''
            RESULT = object()
            class Meta(type):
                def __new__(mcls, name, bases, ns):
                    if name == "ScwVpc":
                        Meta.ns = ns
                        return RESULT
                    return super().__new__(mcls, name, bases, ns)
            class Document(metaclass=Meta):
                pass
            qor_engine.Document = Document
            import vpc
            report([vpc.ScwVpc is RESULT, "vpc" in sys.modules,
                    Meta.ns["__init__"].__closure__[0].cell_contents is RESULT])
        '''), FILES)
        self.assertEqual(value, [True, True, True])

    def test_metaclass_raises(self):
        value = self.scenario(scenario_script('''
            class Meta(RecordingMeta):
                def __new__(mcls, name, bases, ns):
                    if name == "ScwVpc":
                        Meta.ns = ns
                        raise LookupError("refused")
                    return super().__new__(mcls, name, bases, ns)
            class Document(metaclass=Meta):
                pass
            qor_engine.Document = Document
            failure = attempt()
            try:
                Meta.ns["__init__"].__closure__[0].cell_contents
            except ValueError as e:
                cell = str(e)
            else:
                cell = "filled"
            report([failure, "vpc" in sys.modules, cell])
        '''), FILES)
        self.assertEqual(value, [["LookupError", "refused", [["<module vpc>", 5]]], False, "Cell is empty"])


class ModuleFrameLineTest(ScenarioTest):
    def test_line_while_outside_code_runs(self):
        # The module frame keeps line 2 from the second import until the
        # call of __prepare__ sets 5.
        value = self.scenario(scenario_script('''
            SEEN = []
            def caller(where):
                f = sys._getframe(2)
                SEEN.append([where, f.f_code.co_name, f.f_code.co_filename == VPC_FILE, f.f_lineno])
            class Meta(RecordingMeta):
                @classmethod
                def __prepare__(mcls, name, bases):
                    if name == "ScwVpc":
                        caller("__prepare__")
                    return {}
                def __new__(mcls, name, bases, ns):
                    if name == "ScwVpc":
                        caller("metaclass")
                    return super().__new__(mcls, name, bases, ns)
            class Base(metaclass=Meta):
                pass
            class Doc(Probe):
                def __mro_entries__(self, bases):
                    caller("__mro_entries__")
                    return [Base]
            qor_engine.Document = Doc()
            import vpc
            report(SEEN)
        '''), FILES)
        self.assertEqual(value, [
            ["__mro_entries__", "<module vpc>", True, 2],
            ["__prepare__", "<module vpc>", True, 5],
            ["metaclass", "<module vpc>", True, 5],
        ])

    def test_init_subclass_runs_within_the_metaclass_call(self):
        value = self.scenario(scenario_script('''
            class Base:
                def __init_subclass__(cls):
                    f = sys._getframe(1)
                    report([f.f_code.co_name, f.f_lineno, cls.__name__])
            qor_engine.Document = Base
            import vpc
        '''), FILES)
        self.assertEqual(value, ["<module vpc>", 5, "ScwVpc"])


class PendingWorkTest(ScenarioTest):
    """The check after the first base hands the interpreter its pending work.

    Work posted from Python code inside __mro_entries__ is taken by the eval
    loop of that very code.  Posting from C code that list.extend runs while
    it consumes the result (a map over a C function) leaves it for the
    module's own check, with no bytecode in between.
    """

    def test_asynchronous_exception(self):
        value = self.scenario(scenario_script('''
            import ctypes, threading
            class Posted(Exception):
                pass
            post = ctypes.pythonapi.PyThreadState_SetAsyncExc
            post.argtypes = (ctypes.c_ulong, ctypes.py_object)
            class Doc(Probe):
                def __mro_entries__(self, bases):
                    return map(post, [threading.get_ident()], [Posted])
            qor_engine.Document = Doc()
            failure = attempt()
            # The posting was taken: plain code runs on undisturbed.
            total = 0
            for i in range(1000):
                total += i
            report([failure, total, scw_calls()])
        '''), FILES)
        self.assertEqual(value, [["Posted", "", [["<module vpc>", 5]]], 499500, []])

    SIGNAL = '''
        import ctypes, itertools, signal
        ORDER = []
        def handler(signum, frame):
            ORDER.append(["handler", frame.f_code.co_name, frame.f_lineno])
            if RAISE:
                raise KeyboardInterrupt("signal")
        signal.signal(signal.SIGUSR1, handler)
        libc_raise = getattr(ctypes.CDLL(None), "raise")
        class Meta(RecordingMeta):
            @classmethod
            def __prepare__(mcls, name, bases):
                if name == "ScwVpc":
                    ORDER.append(["__prepare__", name])
                return {}
        class Base(metaclass=Meta):
            pass
        class Doc(Probe):
            def __mro_entries__(self, bases):
                # raise() from C leaves the signal pending; filter drops its 0.
                return itertools.chain([Base], filter(None, map(libc_raise, [signal.SIGUSR1])))
        qor_engine.Document = Doc()
        failure = attempt()
        calls = scw_calls()
        report([failure, ORDER, [b.__name__ for b in calls[0][2]] if calls else None])
    '''

    def test_pending_signal(self):
        cases = [
            (True, [["KeyboardInterrupt", "signal", [["<module vpc>", 5]]],
                    [["handler", "<module vpc>", 2]], None]),
            (False, [None, [["handler", "<module vpc>", 2], ["__prepare__", "ScwVpc"]], ["Base"]]),
        ]
        for raises, expected in cases:
            with self.subTest(handler_raises=raises):
                value = self.scenario(scenario_script(self.SIGNAL, RAISE=raises), FILES)
                self.assertEqual(value, expected)

    def test_signal_raised_from_python_code(self):
        # signal.raise_signal runs the handler itself, inside __mro_entries__;
        # the failure still ends in the module frame at line 5.
        value = self.scenario(scenario_script('''
            import signal
            def handler(signum, frame):
                raise KeyboardInterrupt("signal")
            signal.signal(signal.SIGUSR1, handler)
            class Doc(Probe):
                def __mro_entries__(self, bases):
                    signal.raise_signal(signal.SIGUSR1)
                    return [B]
            qor_engine.Document = Doc()
            try:
                import vpc
            except KeyboardInterrupt as e:
                report([[n for n, f, l in tb_entries(e)][1:], vpc_entries(e)])
        '''), FILES)
        self.assertEqual(value, [["<module vpc>", "__mro_entries__", "handler"], [["<module vpc>", 5]]])


if __name__ == "__main__":
    unittest.main()
