"""The module's frames, code records and traceback entries as Python code sees
them: sys._getframe from framework code, warnings with a stack level,
tracebacks of failed imports and constructions, and their display.

Framework code reaches the helpers of the scenario script as `__main__`.
"""

import os
import textwrap
import unittest

from scenario import PLAIN_VPC, STANDIN, ScenarioTest, oracle, run

HEAD = '''
import builtins, ctypes, functools, glob, os, sys, types
SO = (glob.glob(os.path.join(_sys.argv[2], "vpc*.so")) or [None])[0]  # None in an oracle run
MAIN_FILE = __file__
def init_vpc(path=SO):
    entry = ctypes.PyDLL(path).PyInit_vpc
    entry.restype = ctypes.py_object
    entry.argtypes = []
    return entry()
def vpc_frame(f):
    """The nearest frame of the module at or above f."""
    while f is not None and f.f_code.co_filename != VPC_FILE:
        f = f.f_back
    return f
def chain_has_vpc(f):
    while f is not None:
        if f.f_code.co_filename == VPC_FILE:
            return True
        f = f.f_back
    return False
def frame_facts(f, module):
    return {"code": f.f_code.co_name, "file": f.f_code.co_filename == VPC_FILE, "line": f.f_lineno,
            "lasti": f.f_lasti, "trace": f.f_trace, "globals": f.f_globals is vars(module),
            "builtins": f.f_builtins is builtins.__dict__}
def short(path):
    return "VPC_FILE" if path == VPC_FILE else os.path.basename(path)
def from_vpc(exc):
    """Entries from the first one of the module on: [code, file, line]; the
    line only for the module's own entries."""
    rows = [[n, short(f), l if f == VPC_FILE else None] for n, f, l in tb_entries(exc)]
    first = next(i for i, r in enumerate(rows) if r[1] == "VPC_FILE")
    return rows[first:]
def before_vpc(exc):
    rows = tb_entries(exc)
    return [n for n, f, l in rows[:next(i for i, r in enumerate(rows) if r[1] == VPC_FILE)]]
def vpc_tb(exc):
    """The module's traceback objects, outermost first."""
    out, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == VPC_FILE:
            out.append(tb)
        tb = tb.tb_next
    return out
def raise_as_is(exc):
    """A callable without a frame of its own that raises exc with the
    traceback it already carries (ctypes ignores keyword arguments)."""
    set_object = ctypes.pythonapi.PyErr_SetObject
    set_object.argtypes = [ctypes.py_object, ctypes.py_object]
    set_object.restype = None
    return functools.partial(set_object, type(exc), exc)
'''

with open(os.path.join(STANDIN, "qor_fields.py")) as f:
    FIELDS = f.read()
with open(os.path.join(STANDIN, "qor_engine.py")) as f:
    ENGINE = f.read()

M, B, I = "<module vpc>", "ScwVpc", "__init__"

# (field, factory, annotation name, line), in the order of the field steps.
FIELD_ROWS = [
    ("project_id", "StringField", "str", 9), ("name", "StringField", "str", 10),
    ("type", "StringField", "str", 11), ("tf_state", "StringField", "str", 12),
    ("ip_id", "StringField", "str", 14), ("wan_ip", "StringField", "str", 15),
    ("bastion_port", "IntField", "int", 16), ("lan_name", "StringField", "str", 17),
    ("lan_subnet", "StringField", "str", 18), ("lan_address", "StringField", "str", 19),
    ("lan_low", "StringField", "str", 20), ("lan_high", "StringField", "str", 21),
]
FIELD_LINES = [row[3] for row in FIELD_ROWS]



def script(body):
    return HEAD + textwrap.dedent(body)


def fake_fields(hook):
    return {"qor_fields.py": textwrap.dedent(hook) + "\nfrom fields_impl import *\n", "fields_impl.py": FIELDS}


def fake_engine(hook, after=""):
    return {"qor_engine.py": textwrap.dedent(hook) + "\nfrom engine_impl import *\n" + textwrap.dedent(after),
            "engine_impl.py": ENGINE}


class CodeRecordTest(ScenarioTest):
    def test_code_records(self):
        value = self.scenario(script('''
            import qor_fields
            CODES = {}
            _string_field = qor_fields.StringField
            def _recording(**kw):
                if "class" not in CODES:
                    CODES["class"] = sys._getframe(1).f_code
                    CODES["module"] = sys._getframe(2).f_code
                return _string_field(**kw)
            qor_fields.StringField = _recording
            import vpc
            CODES["init"] = vpc.ScwVpc.__init__.__code__
            first = dict(CODES)
            CODES.clear()
            again = init_vpc()
            def fields(co):
                return {"co_filename": short(co.co_filename), "co_name": co.co_name,
                        "co_firstlineno": co.co_firstlineno, "co_flags": co.co_flags,
                        "co_argcount": co.co_argcount, "co_posonlyargcount": co.co_posonlyargcount,
                        "co_kwonlyargcount": co.co_kwonlyargcount, "co_nlocals": co.co_nlocals,
                        "co_stacksize": co.co_stacksize, "co_varnames": co.co_varnames,
                        "co_freevars": co.co_freevars, "co_cellvars": co.co_cellvars,
                        "co_code": co.co_code.hex(), "co_linetable": co.co_linetable.hex(),
                        "co_consts": co.co_consts, "co_names": co.co_names}
            report({
                "records": {k: fields(v) for k, v in first.items()},
                # Made once per process: a later run uses the same objects.
                "same in a later run": [CODES["module"] is first["module"], CODES["class"] is first["class"],
                                        again.ScwVpc.__init__.__code__ is first["init"]],
                "one file name object": [vpc.__file__ is co.co_filename for co in first.values()]
                                        + [vars(again)["__file__"] is vpc.__file__],
            })
        '''))
        common = {"co_filename": "VPC_FILE", "co_argcount": 0, "co_posonlyargcount": 0,
                  "co_kwonlyargcount": 0, "co_nlocals": 0, "co_stacksize": 0, "co_varnames": [],
                  "co_freevars": [], "co_cellvars": [], "co_code": "", "co_linetable": "",
                  "co_consts": [], "co_names": []}
        self.assertEqual(value["records"], {
            "module": {**common, "co_name": M, "co_firstlineno": 1, "co_flags": 0x40},
            "class": {**common, "co_name": B, "co_firstlineno": 5, "co_flags": 0x40,
                      "co_varnames": ["__class__"]},
            "init": {**common, "co_name": I, "co_firstlineno": 23, "co_flags": 0x0b, "co_argcount": 1,
                     "co_varnames": ["self", "kwargs", "__class__"], "co_freevars": ["__class__"]},
        })
        self.assertEqual(value["same in a later run"], [True, True, True])
        self.assertEqual(value["one file name object"], [True] * 4)


class ImportFramesTest(ScenarioTest):
    """The frames that framework code finds above it while the module body runs."""

    def test_module_frame_during_framework_imports(self):
        hook = '''
            import __main__, sys
            _f = __main__.vpc_frame(sys._getframe())
            __main__.SEEN.append([_f, __main__.frame_facts(_f, sys.modules["vpc"]), _f.f_locals is _f.f_globals,
                                  _f.f_back.f_code.co_name, __main__.chain_has_main(_f.f_back)])
        '''
        value = self.scenario(script('''
            SEEN = []
            def chain_has_main(f):
                while f is not None:
                    if f.f_code.co_filename == MAIN_FILE:
                        return True
                    f = f.f_back
                return False
            import vpc
            f1, f2 = SEEN[0][0], SEEN[1][0]
            report({"qor_fields": SEEN[0][1:], "qor_engine": SEEN[1][1:], "one frame": f1 is f2,
                    # After the body: popped, at the line it last stood on.
                    "after": [f1.f_back is None, f1.f_lineno, f1.f_locals is vars(vpc)]})
        '''), {**fake_fields(hook), **fake_engine(hook)})
        facts = {"code": M, "file": True, "line": 1, "lasti": -1, "trace": None, "globals": True,
                 "builtins": True}
        # Its back link is the frame that was current when the import system
        # called the entry point.
        self.assertEqual(value, {
            "qor_fields": [facts, True, "_call_with_frames_removed", True],
            "qor_engine": [{**facts, "line": 2}, True, "_call_with_frames_removed", True],
            "one frame": True,
            "after": [True, 5, True],
        })

    def test_class_body_frame_during_field_calls(self):
        for full, where, files in [("vpc", None, {}), ("pkg.vpc", "pkg", {"pkg/__init__.py": ""})]:
            with self.subTest(full):
                value = self.scenario(script(f'''
                    import importlib, qor_fields
                    CALLS = []
                    def _recording(factory):
                        def call(**kw):
                            body = sys._getframe(1)
                            module = sys.modules[{full!r}]
                            CALLS.append({{"frame": body, "line": body.f_lineno, "locals": dict(body.f_locals),
                                           "facts": frame_facts(body, module), "back": body.f_back,
                                           "back facts": frame_facts(body.f_back, module)}})
                            return factory(**kw)
                        return call
                    qor_fields.StringField = _recording(qor_fields.StringField)
                    qor_fields.IntField = _recording(qor_fields.IntField)
                    m = importlib.import_module({full!r})
                    body, back = CALLS[0]["frame"], CALLS[0]["back"]
                    report({{
                        "lines": [c["line"] for c in CALLS],
                        "locals": [c["locals"] for c in CALLS],
                        "facts": CALLS[0]["facts"],
                        "back facts": [c["back facts"] for c in CALLS],
                        "one frame each": [all(c["frame"] is body and c["back"] is back for c in CALLS)],
                        "after": [body.f_back is None, body.f_lineno, body.f_locals],
                    }})
                '''), files, module_at=where)
                self.assertEqual(value, {
                    "lines": FIELD_LINES,
                    "locals": [{"__module__": full}] * 12,
                    "facts": {"code": B, "file": True, "line": 9, "lasti": -1, "trace": None,
                              "globals": True, "builtins": True},
                    "back facts": [{"code": M, "file": True, "line": 5, "lasti": -1, "trace": None,
                                    "globals": True, "builtins": True}] * 12,
                    "one frame each": [True],
                    "after": [True, 21, {"__module__": full}],
                })

    def test_line_table_as_seen_by_namespace_and_metaclass(self):
        # Every call into outside code during the class statement records the
        # frame of the module that made it and that frame's current line.
        engine = '''
            import sys, __main__
            LOG = []
            def _log(*what):
                f = sys._getframe(2)
                if f.f_code.co_filename == __main__.VPC_FILE:
                    LOG.append([*what, f.f_code.co_name, f.f_lineno])
            class Namespace(dict):
                def __getitem__(self, key):
                    _log("get", key)
                    return super().__getitem__(key)
                def __setitem__(self, key, value):
                    _log("set", key)
                    super().__setitem__(key, value)
            class Meta(type):
                @classmethod
                def __prepare__(mcls, name, bases, **kw):
                    _log("prepare", name)
                    return Namespace() if name == "ScwVpc" else {}
                def __new__(mcls, name, bases, ns, **kw):
                    _log("metaclass", name)
                    return super().__new__(mcls, name, bases, dict(ns))
            class Base(metaclass=Meta):
                def __init__(self, **kw):
                    _log("base init", "")
            class _Declared:
                def __mro_entries__(self, bases):
                    _log("mro entries", "")
                    return (Base,)
            Document = _Declared()
        '''
        value = self.scenario(script('''
            import vpc, qor_engine
            vpc.ScwVpc(name="n")
            report(qor_engine.LOG)
        '''), {"qor_engine.py": engine})
        expected = [["mro entries", "", M, 2], ["prepare", "ScwVpc", M, 5]]
        expected += [["set", key, M, 5] for key in ("__module__", "__doc__", "__qualname__", "__annotations__")]
        expected += [["set", "_key_fields", B, 5]]
        previous = 5
        for name, factory, annotation, line in FIELD_ROWS:
            expected += [["get", factory, B, previous], ["set", name, B, line],
                         ["get", annotation, B, line], ["get", "__annotations__", B, line]]
            previous = line
        expected += [["set", "__init__", B, 21], ["set", "__orig_bases__", M, 5],
                     ["metaclass", "ScwVpc", M, 5], ["base init", "", I, 23]]
        self.assertEqual(value, expected)

    def test_frames_use_interpreter_builtins(self):
        # The module's own __builtins__ becomes None while qor_engine is
        # imported: frames pushed afterwards still use the builtins module.
        engine = fake_engine('''
            import sys
            vars(sys.modules["vpc"])["__builtins__"] = None
        ''')
        value = self.scenario(script('''
            import qor_fields
            SEEN = []
            _string_field = qor_fields.StringField
            def _recording(**kw):
                SEEN.append(sys._getframe(1).f_builtins is builtins.__dict__)
                return _string_field(**kw)
            qor_fields.StringField = _recording
            import vpc
            def _init(self, **kw):
                SEEN.append(sys._getframe(1).f_builtins is builtins.__dict__)
            vpc.Document.__init__ = _init
            vpc.ScwVpc()
            report([vars(vpc)["__builtins__"], SEEN])
        '''), engine)
        self.assertEqual(value, [None, [True] * 12])


class ConstructorFrameTest(ScenarioTest):
    def test_constructor_frame(self):
        value = self.scenario(script('''
            import threading, time
            import vpc
            SEEN, CALLERS = {}, {}
            STARTED = threading.Event()
            _document_init = vpc.Document.__init__
            def _init(self, **kw):
                f = sys._getframe(1)
                SEEN[kw["name"]] = {"frame": f, "facts": frame_facts(f, vpc), "locals": f.f_locals,
                                    "locals kept": f.f_locals is f.f_locals, "back": f.f_back,
                                    "back back": f.f_back.f_back if f.f_back is not None else None}
                if kw.get("nested"):
                    caller(name="inner")
                if kw.get("slow"):
                    STARTED.set()
                    time.sleep(0.3)
                _document_init(self, **kw)
            vpc.Document.__init__ = _init
            def caller(**kw):
                CALLERS[kw["name"]] = sys._getframe()
                return vpc.ScwVpc(**kw)
            caller(name="first")
            caller(name="second")
            caller(name="outer", nested=True)
            thread = threading.Thread(target=caller, kwargs={"name": "thread", "slow": True})
            thread.start()
            STARTED.wait()
            caller(name="main")
            thread.join()
            first = SEEN["first"]["frame"]
            report({
                "facts": SEEN["first"]["facts"],
                "locals": [SEEN["first"]["locals"], SEEN["first"]["locals kept"]],
                "back is the caller": [SEEN[n]["back"] is CALLERS[n] for n in ("first", "second", "outer")],
                "after": [first.f_back is None, first.f_lineno, first.f_locals],
                "kept frame not taken over": SEEN["second"]["frame"] is not first,
                "nested": [SEEN["inner"]["frame"] is not SEEN["outer"]["frame"],
                           SEEN["inner"]["back"].f_code.co_name == "caller",
                           SEEN["inner"]["back back"].f_code.co_name == "_init"],
                "threads": [SEEN["thread"]["frame"] is not SEEN["main"]["frame"],
                            SEEN["thread"]["back"] is CALLERS["thread"],
                            SEEN["main"]["back"] is CALLERS["main"]],
            })
        '''))
        self.assertEqual(value, {
            "facts": {"code": I, "file": True, "line": 23, "lasti": -1, "trace": None, "globals": True,
                      "builtins": True},
            "locals": [{}, True],
            "back is the caller": [True, True, True],
            "after": [True, 23, {}],
            "kept frame not taken over": True,
            "nested": [True, True, True],
            "threads": [True, True, True],
        })

    def test_no_frame_of_the_module_left_on_the_stack(self):
        value = self.scenario(script('''
            import qor_fields
            _int_field = qor_fields.IntField
            def _failing_once(**kw):
                if not getattr(builtins, "READY", False):
                    raise ValueError("bad port")
                return _int_field(**kw)
            qor_fields.IntField = _failing_once
            def probe():
                caller = sys._getframe(1)
                return [caller.f_code.co_name, caller.f_code.co_filename == MAIN_FILE,
                        chain_has_vpc(sys._getframe())]
            seen = {}
            try:
                import vpc
            except ValueError:
                seen["failed import"] = probe()
            builtins.READY = True
            import vpc
            seen["import"] = probe()
            seen["import, own frame"] = [sys._getframe().f_code.co_filename == MAIN_FILE,
                                         sys._getframe().f_back is None]
            vpc.ScwVpc(name="n")
            seen["construction"] = probe()
            def _failing_init(self, **kw):
                raise LookupError("base")
            vpc.Document.__init__ = _failing_init
            try:
                vpc.ScwVpc(name="n")
            except LookupError:
                seen["failed construction"] = probe()
            report(seen)
        '''))
        self.assertEqual(value, {
            "failed import": ["<module>", True, False],
            "import": ["<module>", True, False],
            "import, own frame": [True, True],
            "construction": ["<module>", True, False],
            "failed construction": ["<module>", True, False],
        })


class WarningTest(ScenarioTest):
    """Warnings with stacklevel=2 are attributed to the module's frame."""

    FILES = {
        "qor_fields.py": textwrap.dedent('''
            import warnings
            warnings.warn("qor_fields", stacklevel=2)
            from fields_impl import Field
            class StringField(Field):
                def __init__(self, **kw):
                    warnings.warn(kw["description"], stacklevel=2)
                    super().__init__(**kw)
            class IntField(StringField):
                pass
        '''),
        "qor_engine.py": textwrap.dedent('''
            import warnings
            warnings.warn("qor_engine", stacklevel=2)
            from engine_impl import Document as _Document
            class Document(_Document):
                def __init__(self, **kw):
                    warnings.warn("constructor", stacklevel=2)
                    super().__init__(**kw)
        '''),
        "fields_impl.py": FIELDS,
        "engine_impl.py": ENGINE,
    }

    SCRIPT = '''
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vpc
            vpc.ScwVpc(name="n")
        report([[str(w.message), w.filename == VPC_FILE, w.lineno] for w in caught])
    '''

    def test_warning_attribution(self):
        value = self.scenario(script(self.SCRIPT), self.FILES)
        expected = [["qor_fields", True, 1], ["qor_engine", True, 2]]
        labels = ["Project ID", "VPC Name", "VPC Type", "Terraform Job Status", "Public IP ID", "Public IP",
                  "Bastien Port", "Lan Name", "Lan Subnet", "Lan gateway address", "Lan IP DHCP Low",
                  "Lan IP DHCP High"]
        expected += [[label, True, line] for label, line in zip(labels, FIELD_LINES)]
        # The constructor frame stands at its first line while the base
        # constructor runs (plain Python would say 26).
        expected += [["constructor", True, 23]]
        self.assertEqual(value, expected)
        # The same class in Python puts the import and field warnings on the
        # same lines.
        plain = oracle(script(self.SCRIPT), {**self.FILES, "vpc.py": PLAIN_VPC}).value
        self.assertEqual(value[:-1], plain[:-1])


class FailureTracebackTest(ScenarioTest):
    """Tracebacks of failed imports and constructions."""

    def test_field_constructor_raises_at_bastion_port(self):
        value = self.scenario(script('''
            import qor_fields, traceback
            RAISED = []
            def bad(**kw):
                RAISED.append(ValueError("bad port"))
                raise RAISED[-1]
            qor_fields.IntField = bad
            try:
                import vpc
            except ValueError as e:
                module_tb, body_tb = vpc_tb(e)
                module_locals = module_tb.tb_frame.f_locals
                text = "".join(traceback.format_exception(e))
                report({
                    "same exception": e is RAISED[0],
                    "before": before_vpc(e),
                    "entries": from_vpc(e),
                    "lasti": [module_tb.tb_lasti, body_tb.tb_lasti],
                    "frame lines": [module_tb.tb_frame.f_lineno, body_tb.tb_frame.f_lineno],
                    "popped": [module_tb.tb_frame.f_back is None, body_tb.tb_frame.f_back is None],
                    "module locals": [module_locals is module_tb.tb_frame.f_globals,
                                      module_locals.get("__name__"),
                                      sorted(k for k in ("StringField", "IntField", "Document", "ScwVpc")
                                             if k in module_locals)],
                    "class-body locals": body_tb.tb_frame.f_locals,
                    "display": [f'File "{VPC_FILE}", line 5, in <module vpc>' in text,
                                f'File "{VPC_FILE}", line 16, in ScwVpc' in text],
                })
        '''))
        self.assertEqual(value, {
            "same exception": True,
            "before": ["<module>"],
            "entries": [[M, "VPC_FILE", 5], [B, "VPC_FILE", 16], ["bad", "scenario_main.py", None]],
            "lasti": [0, 0],
            "frame lines": [5, 16],
            "popped": [True, True],
            "module locals": [True, "vpc", ["Document", "IntField", "StringField"]],
            # The __class__ cell is still empty.
            "class-body locals": {},
            "display": [True, True],
        })

    IMPORT_FAILURE = '''
        try:
            import vpc
        except Exception as e:
            tb = vpc_tb(e)[0]
            names = tb.tb_frame.f_locals
            report({
                "error": type(e).__name__,
                "entries": from_vpc(e)[:LEN],
                "module locals": [names is tb.tb_frame.f_globals, names.get("__file__") == VPC_FILE,
                                  sorted(k for k in ("StringField", "IntField", "Document") if k in names)],
            })
    '''

    def test_framework_import_failures(self):
        cases = [
            ("qor_fields raises", {"qor_fields.py": "\n\nraise RuntimeError('broken')\n"}, True, 2,
             ["RuntimeError", [[M, "VPC_FILE", 1], ["<module>", "qor_fields.py", None]], []]),
            ("qor_fields missing", {}, False, 1, ["ModuleNotFoundError", [[M, "VPC_FILE", 1]], []]),
            ("qor_engine lacks Document", {"qor_engine.py": ""}, True, 2,
             ["ImportError", [[M, "VPC_FILE", 2]], ["IntField", "StringField"]]),
        ]
        for label, files, standin, length, (error, entries, names) in cases:
            with self.subTest(label):
                value = self.scenario(script(f"LEN = {length}\n" + textwrap.dedent(self.IMPORT_FAILURE)),
                                      files, standin=standin)
                self.assertEqual(value, {"error": error, "entries": entries, "module locals": [True, True, names]})

    def test_namespace_rejects_key_fields(self):
        engine = fake_engine("", '''
            class _Namespace(dict):
                def __setitem__(self, key, value):
                    if key == "_key_fields":
                        raise TypeError("no key fields here")
                    super().__setitem__(key, value)
            class _Meta(DocumentMeta):
                @classmethod
                def __prepare__(mcls, name, bases, **kw):
                    return _Namespace()
            class Document(Document, metaclass=_Meta):
                pass
        ''')
        value = self.scenario(script('''
            try:
                import vpc
            except TypeError as e:
                module_tb, body_tb = vpc_tb(e)
                report([from_vpc(e), body_tb.tb_frame.f_locals, body_tb.tb_frame.f_lineno])
        '''), engine)
        self.assertEqual(value, [[[M, "VPC_FILE", 5], [B, "VPC_FILE", 7], ["__setitem__", "qor_engine.py", None]],
                                 {}, 5])

    def test_base_constructor_raises(self):
        reports = run(script('''
            import traceback
            import vpc
            SELF = []
            def _failing_init(self, **kw):
                SELF.append(self)
                raise LookupError("base")
            vpc.Document.__init__ = _failing_init
            try:
                vpc.ScwVpc(name="n")
            except LookupError as e:
                (tb,) = vpc_tb(e)
                frame = tb.tb_frame
                names = frame.f_locals
                text = "".join(traceback.format_exception(e))
                report({
                    "before": before_vpc(e),
                    "entries": from_vpc(e),
                    "locals": [list(names), names["self"] is SELF[0], names["kwargs"],
                               list(names["kwargs"]), names["__class__"] is vpc.ScwVpc],
                    "frame": [frame.f_lineno, frame.f_back is None, tb.tb_lasti],
                    "display": f'File "{VPC_FILE}", line 26, in __init__' in text,
                })
            try:
                vpc.ScwVpc(1)
            except TypeError as e:
                report(vpc_entries(e))
        ''')).reports
        self.assertEqual(reports, [{
            "before": ["<module>"],
            "entries": [[I, "VPC_FILE", 26], ["_failing_init", "scenario_main.py", None]],
            "locals": [["self", "kwargs", "__class__"], True, {"name": "n", "lan_name": "n"},
                       ["name", "lan_name"], True],
            # Reporting leaves the current line as it was.
            "frame": [23, True, 0],
            "display": True,
        },
            # The binding fails before the constructor frame exists.
            [],
        ])


class ExistingEntryTest(ScenarioTest):
    """An exception whose traceback already starts with an entry of the
    reporting frame gets no second entry for it; the entry keeps its line.

    Only code without a frame of its own can hand such an exception back, so
    the callee is a ctypes call of PyErr_SetObject that re-raises an exception
    whose traceback was built from sys._getframe.  The module frame reports
    through the same path but calls nothing that could be replaced this way.
    """

    def test_class_body_frame(self):
        # The first field call builds the traceback and rebinds StringField
        # in the module, so the next field step calls the re-raiser.
        cases = [
            ("entry of the class-body frame", 1, [[M, 5], [B, 99]]),
            ("entry of the module frame", 2, [[M, 5], [B, 10], [M, 99]]),
        ]
        for label, depth, entries in cases:
            with self.subTest(label):
                value = self.scenario(script(f'''
                    import qor_fields
                    _string_field = qor_fields.StringField
                    MADE = []
                    def _first(**kw):
                        head = types.TracebackType(None, sys._getframe({depth}), 0, 99)
                        MADE.append(RuntimeError("made earlier").with_traceback(head))
                        sys._getframe(1).f_globals["StringField"] = raise_as_is(MADE[0])
                        return _string_field(**kw)
                    qor_fields.StringField = _first
                    try:
                        import vpc
                    except RuntimeError as e:
                        body = [tb for tb in vpc_tb(e) if tb.tb_frame.f_code.co_name == "ScwVpc"][0]
                        report([e is MADE[0], vpc_entries(e), body.tb_frame.f_locals])
                '''))
                # The locals are attached also when no entry is added.
                self.assertEqual(value, [True, entries, {}])

    def test_constructor_frame(self):
        # The base __init__ is a descriptor: its __get__ runs while the
        # constructor frame is current and hands back the re-raiser.
        cases = [
            ("entry of the constructor frame", 1, [[I, 99]], ["<module>", I]),
            ("entry of another frame", 0, [[I, 26]], ["<module>", I, "__get__"]),
        ]
        for label, depth, entries, codes in cases:
            with self.subTest(label):
                value = self.scenario(script(f'''
                    import vpc
                    MADE = []
                    class _Reraising:
                        def __get__(self, obj, owner=None):
                            head = types.TracebackType(None, sys._getframe({depth}), 0, 99)
                            MADE.append(RuntimeError("made earlier").with_traceback(head))
                            return raise_as_is(MADE[0])
                    vpc.Document.__init__ = _Reraising()
                    try:
                        vpc.ScwVpc(name="n")
                    except RuntimeError as e:
                        (tb,) = vpc_tb(e)
                        report([e is MADE[0], vpc_entries(e), [n for n, f, l in tb_entries(e)],
                                list(tb.tb_frame.f_locals)])
                '''))
                self.assertEqual(value, [True, entries, codes, ["self", "kwargs", "__class__"]])


class FileNameTest(ScenarioTest):
    def test_one_file_name_after_import(self):
        value = self.scenario(script('''
            import qor_fields
            FRAMES = []
            _string_field = qor_fields.StringField
            def _recording(**kw):
                FRAMES.append(sys._getframe(1).f_code.co_filename)
                FRAMES.append(sys._getframe(2).f_code.co_filename)
                return _string_field(**kw)
            qor_fields.StringField = _recording
            import vpc
            def _failing_init(self, **kw):
                raise LookupError("base")
            vpc.Document.__init__ = _failing_init
            try:
                vpc.ScwVpc(name="n")
            except LookupError as e:
                entries = [tb.tb_frame.f_code.co_filename for tb in vpc_tb(e)]
            names = [vpc.__file__, vpc.ScwVpc.__init__.__code__.co_filename,
                     *FRAMES, *entries]
            report([len(entries), len(set(names)), names[0] == VPC_FILE])
        '''))
        self.assertEqual(value, [1, 1, True])


if __name__ == "__main__":
    unittest.main()
