"""ScwVpc.__init__ as a function object: its attributes, descriptor access and
the argument binding that turns every call into `self` and a new dict of
keywords.

The recording `qor_engine` below keeps every call of `Document.__init__`.
Where the interpreter is the real answer (binding messages, which keywords
bind what), the same script also runs against `vpc.py` written in Python with
the same line layout (`REPLICA`), and the two reports are compared.
"""

import textwrap
import unittest

from scenario import PLAIN_VPC, ScenarioTest, oracle, run

# Keeps each call of the base constructor: the instance, the positional and
# keyword arguments, the caller's frame and what that frame showed while the
# call ran.
ENGINE = '''
import sys
import types
import warnings

CALLS = []
RESULT = None     # returned by Document.__init__
RAISE = None      # raised by Document.__init__ when set
WARN = False      # Document.__init__ warns with stacklevel 2
ON_CALL = None    # called with (self, values) once the call is recorded


class Document:
    def __init__(self, *args, **values):
        frame = sys._getframe(1)
        first = frame.f_locals
        CALLS.append(types.SimpleNamespace(
            self=self, args=args, values=values, frame=frame,
            lineno=frame.f_lineno, back=frame.f_back, locals=first,
            locals_kept=frame.f_locals is first))
        if WARN:
            warnings.warn("from the framework", UserWarning, stacklevel=2)
        if ON_CALL is not None:
            ON_CALL(self, values)
        if RAISE is not None:
            raise RAISE
        return RESULT
'''

REPLICA = PLAIN_VPC

FILES = {"qor_engine.py": ENGINE}

HEAD = '''
import functools, sys, qor_engine, vpc
from qor_engine import Document, CALLS
C = vpc.ScwVpc
f = C.__dict__["__init__"]

def outcome(call):
    """[type, text, module entries, base calls] of a failing call, else ["ok", base calls]."""
    before = len(CALLS)
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e), vpc_entries(e), len(CALLS) - before]
    return ["ok", len(CALLS) - before]

def received(call):
    """The items the base constructor received from one call, and whether the
    call bound `target` (or the new instance) as self and passed no positional."""
    before = len(CALLS)
    result = call()
    [rec] = CALLS[before:]
    expected_self = result if isinstance(result, C) else target
    return [[[k, v] for k, v in rec.values.items()], rec.self is expected_self, list(rec.args)]

target = C.__new__(C)
'''


def script(body):
    return textwrap.dedent(HEAD) + textwrap.dedent(body)


def both(body, files=FILES, **kw):
    """The report of the built module and that of the Python replica."""
    text = script(body)
    mine = run(text, files, **kw).value
    plain = oracle(text, dict(files, **{"vpc.py": REPLICA}), **kw).value
    return mine, plain


class AttributesTest(ScenarioTest):
    def test_function_attributes(self):
        value = self.scenario(script('''
            import inspect
            code = f.__code__
            a1 = f.__annotations__
            a2 = f.__annotations__
            sig = inspect.signature(C.__init__)
            report({
                "name": f.__name__, "qualname": f.__qualname__, "doc": f.__doc__,
                "defaults": f.__defaults__, "kwdefaults": f.__kwdefaults__,
                "annotations": [a1, type(a1).__name__, a1 is a2],
                "closure": [type(f.__closure__).__name__, len(f.__closure__),
                            type(f.__closure__[0]).__name__, f.__closure__[0].cell_contents is C],
                "module": f.__module__,
                "globals": f.__globals__ is vpc.__dict__,
                "code": {
                    "name": code.co_name, "file": code.co_filename == VPC_FILE,
                    "file_is_module_file": code.co_filename == vpc.__file__,
                    "firstlineno": code.co_firstlineno, "argcount": code.co_argcount,
                    "posonly": code.co_posonlyargcount, "kwonly": code.co_kwonlyargcount,
                    "nlocals": code.co_nlocals, "flags": code.co_flags,
                    "varnames": code.co_varnames, "freevars": code.co_freevars,
                    "cellvars": code.co_cellvars, "same_code": C.__init__.__code__ is code,
                },
                "signature": str(sig),
                "parameters": [[p.name, p.kind.name] for p in sig.parameters.values()],
                "callable": callable(f),
            })
        '''), FILES)
        self.assertEqual(value, {
            "name": "__init__", "qualname": "ScwVpc.__init__", "doc": None,
            "defaults": None, "kwdefaults": None,
            "annotations": [{}, "dict", True],
            "closure": ["tuple", 1, "cell", True],
            "module": "vpc",
            "globals": True,
            "code": {
                "name": "__init__", "file": True, "file_is_module_file": True,
                "firstlineno": 23, "argcount": 1, "posonly": 0, "kwonly": 0,
                "nlocals": 0, "flags": 0x0b,
                "varnames": ["self", "kwargs", "__class__"], "freevars": ["__class__"],
                "cellvars": [], "same_code": True,
            },
            "signature": "(self, **kwargs)",
            "parameters": [["self", "POSITIONAL_OR_KEYWORD"], ["kwargs", "VAR_KEYWORD"]],
            "callable": True,
        })

    def test_module_name_inside_a_package(self):
        # __module__ is read from the module's dict at each read.
        value = self.scenario('''
            import pkg.vpc as m
            f = m.ScwVpc.__init__
            out = [m.__name__, f.__module__, f.__globals__ is m.__dict__,
                   f.__code__.co_filename == VPC_FILE]
            m.__dict__["__name__"] = "elsewhere"
            out.append(f.__module__)
            m.__dict__["__name__"] = "pkg.vpc"
            out.append(f.__module__)
            report(out)
        ''', {"pkg/__init__.py": ""}, module_at="pkg")
        self.assertEqual(value, ["pkg.vpc", "pkg.vpc", True, True, "elsewhere", "pkg.vpc"])

    def test_descriptor_access(self):
        mine, plain = both('''
            doc = C(name="first")
            m = doc.__init__
            get = type(f).__get__
            out = {
                "class_access": C.__init__ is f,
                "get_without_instance": get(f, None, C) is f,
                "bound_type": type(m).__name__,
                "bound_self": m.__self__ is doc, "bound_func": m.__func__ is f,
                "get_with_instance": [get(f, doc, C).__self__ is doc, get(f, doc, C).__func__ is f],
                "call_result": m(name="again"),
                "rebound": [CALLS[-1].self is doc, CALLS[-1].values],
            }
            report(out)
        ''')
        self.assertEqual(mine, {
            "class_access": True, "get_without_instance": True, "bound_type": "method",
            "bound_self": True, "bound_func": True, "get_with_instance": [True, True],
            "call_result": None,
            "rebound": [True, {"name": "again", "lan_name": "again"}],
        })
        self.assertEqual(mine, plain)


class BindingErrorsTest(ScenarioTest):
    TAKES = "ScwVpc.__init__() takes 1 positional argument but {} were given"
    TWICE = "ScwVpc.__init__() got multiple values for argument 'self'"
    MISSING = "ScwVpc.__init__() missing 1 required positional argument: 'self'"
    NOT_STR = "keywords must be strings"

    def test_refusals_match_the_interpreter(self):
        mine, plain = both('''
            class Sub(C):
                pass
            cases = {
                "class, one positional": lambda: C(1),
                "class, two positional and a keyword": lambda: C(1, 2, name="x"),
                "class, self by keyword": lambda: C(self=1),
                "class, self by keyword after another": lambda: C(name="x", self=1),
                "function, no argument": lambda: f(),
                "function, keywords only": lambda: f(name="x"),
                "function, self twice": lambda: f(target, self=target),
                "function, two positional": lambda: f(target, 1),
                "bound method, one positional": lambda: target.__init__(1),
                "bound method, self by keyword": lambda: target.__init__(self=target),
                "star arguments": lambda: f(*(target, 1, 2)),
                "partial": lambda: functools.partial(f, target, 1)(),
                "call slot, two positional": lambda: type(f).__call__(f, target, 1),
                "call slot, self twice": lambda: type(f).__call__(f, target, **{"self": target}),
                "call slot, no argument": lambda: type(f).__call__(f),
                "call slot, non-str keyword": lambda: type(f).__call__(f, target, **{1: 2}),
                "call, non-str keyword after a str one": lambda: f(target, **{"name": "x", 1: 2}),
                "class, non-str keyword": lambda: C(**{1: 2}),
                "partial, non-str keyword": lambda: functools.partial(f, target, **{1: 2})(),
                "subclass, one positional": lambda: Sub(1),
                "subclass, self by keyword": lambda: Sub(self=1),
                "subclass function, no argument": lambda: Sub.__init__(),
            }
            report({label: outcome(call) for label, call in cases.items()})
        ''')
        # Each refusal comes from the binding: no entry of the module, and
        # the base constructor never runs.
        expected = {
            "class, one positional": self.TAKES.format(2),
            "class, two positional and a keyword": self.TAKES.format(3),
            "class, self by keyword": self.TWICE,
            "class, self by keyword after another": self.TWICE,
            "function, no argument": self.MISSING,
            "function, keywords only": self.MISSING,
            "function, self twice": self.TWICE,
            "function, two positional": self.TAKES.format(2),
            "bound method, one positional": self.TAKES.format(2),
            "bound method, self by keyword": self.TWICE,
            "star arguments": self.TAKES.format(3),
            "partial": self.TAKES.format(2),
            "call slot, two positional": self.TAKES.format(2),
            "call slot, self twice": self.TWICE,
            "call slot, no argument": self.MISSING,
            "call slot, non-str keyword": self.NOT_STR,
            "call, non-str keyword after a str one": self.NOT_STR,
            "class, non-str keyword": self.NOT_STR,
            "partial, non-str keyword": self.NOT_STR,
            "subclass, one positional": self.TAKES.format(2),
            "subclass, self by keyword": self.TWICE,
            "subclass function, no argument": self.MISSING,
        }
        for label, text in expected.items():
            with self.subTest(label):
                self.assertEqual(mine[label], ["TypeError", text, [], 0])
                self.assertEqual(mine[label], plain[label])
        self.assertEqual(sorted(mine), sorted(expected))

    def test_message_uses_the_current_qualname(self):
        value = self.scenario(script('''
            try:
                f.__qualname__ = "Renamed.__init__"
            except (AttributeError, TypeError):
                report(None)
            else:
                report([outcome(lambda: C(1)), outcome(lambda: f())])
        '''), FILES)
        if value is None:
            self.skipTest("__qualname__ cannot be assigned")
        self.assertEqual(value, [
            ["TypeError", "Renamed.__init__() takes 1 positional argument but 2 were given", [], 0],
            ["TypeError", "Renamed.__init__() missing 1 required positional argument: 'self'", [], 0],
        ])

    def test_self_keyword_whose_equality_raises(self):
        # Looking for `self` among the keywords compares by equality.
        mine, plain = both('''
            class Touchy(str):
                __hash__ = str.__hash__
                def __eq__(self, other):
                    raise LookupError("compared")
            report(outcome(lambda: f(**{Touchy("self"): target})))
        ''')
        self.assertEqual(mine, ["LookupError", "compared", [], 0])
        self.assertEqual(mine, plain)

    def test_refusals_keep_no_reference(self):
        value = self.scenario(script('''
            value = object()
            def counts():
                return [sys.getrefcount(value), sys.getrefcount(target), sys.getrefcount(C)]
            calls = [
                lambda: f(target, 1, name=value),
                lambda: f(target, self=target, name=value),
                lambda: f(name=value),
                lambda: type(f).__call__(f, target, **{"name": value, 1: 2}),
                lambda: f(target, **{"name": value, 1: 2}),
                lambda: C(1, name=value),
                lambda: C(self=target, name=value),
            ]
            for call in calls:
                outcome(call)
            before = counts()
            for _ in range(50):
                for call in calls:
                    outcome(call)
            report([before == counts(), len(CALLS)])
        '''), FILES)
        self.assertEqual(value, [True, 0])


class BindingTest(ScenarioTest):
    def test_self_by_keyword(self):
        mine, plain = both('''
            class Name(str):
                pass
            report({
                "self and name": received(lambda: f(self=target, name="x")),
                "self among others": received(lambda: f(a=1, self=target, b=2)),
                "self from a dict": received(lambda: f(**{"name": "y", "self": target})),
                "self as a str subclass": received(lambda: f(**{Name("self"): target, "name": "z"})),
                "bound method, no self": received(lambda: target.__init__(name="w")),
            })
        ''')
        self.assertEqual(mine, {
            "self and name": [[["name", "x"], ["lan_name", "x"]], True, []],
            "self among others": [[["a", 1], ["b", 2], ["lan_name", ""]], True, []],
            "self from a dict": [[["name", "y"], ["lan_name", "y"]], True, []],
            "self as a str subclass": [[["name", "z"], ["lan_name", "z"]], True, []],
            "bound method, no self": [[["name", "w"], ["lan_name", "w"]], True, []],
        })
        self.assertEqual(mine, plain)

    def test_parameter_names_as_keywords(self):
        # Only `self` binds a parameter; `kwargs` and `__class__` are keywords.
        mine, plain = both('''
            report([
                received(lambda: C(kwargs=1, __class__=2)),
                received(lambda: f(target, __class__=C, kwargs={"name": "inner"}, name="n")),
            ])
        ''')
        self.assertEqual(mine, [
            [[["kwargs", 1], ["__class__", 2], ["lan_name", ""]], True, []],
            [[["__class__", "<class 'vpc.ScwVpc'>"], ["kwargs", {"name": "inner"}],
              ["name", "n"], ["lan_name", "n"]], True, []],
        ])
        self.assertEqual(mine, plain)

    def test_callers_dict_is_never_changed(self):
        value = self.scenario(script('''
            import ctypes
            # From C, the dict reaches the callee itself rather than a copy.
            c_call = ctypes.pythonapi.PyObject_Call
            c_call.argtypes = [ctypes.py_object] * 3
            c_call.restype = ctypes.py_object
            routes = {
                "class": lambda d: C(**d),
                "function": lambda d: f(target, **d),
                "bound method": lambda d: target.__init__(**d),
                "call slot": lambda d: type(f).__call__(f, target, **d),
                "partial of the class": lambda d: functools.partial(C, **d)(),
                "partial of the function": lambda d: functools.partial(f, target)(**d),
                "C call of the call slot": lambda d: c_call(type(f).__call__, (f, target), d),
                "C call of the function": lambda d: c_call(f, (target,), d),
                "C call of the class": lambda d: c_call(C, (), d),
            }
            out = {}
            for label, route in routes.items():
                d = {"name": "x"}
                route(d)
                with_self = {"self": target, "name": "y"}
                c_call(type(f).__call__, (f,), with_self)
                out[label] = [d, CALLS[-2].values, list(with_self)]
            report(out)
        '''), FILES)
        for label, (d, seen, with_self) in value.items():
            with self.subTest(label):
                self.assertEqual(d, {"name": "x"})
                self.assertEqual(seen, {"name": "x", "lan_name": "x"})
                self.assertEqual(with_self, ["self", "name"])
        self.assertEqual(len(value), 9)

    def test_every_route_binds_the_same(self):
        value = self.scenario(script('''
            kw = {"b": 1, "name": "x", "a": 2}
            class Sub(C):
                def __init__(self, **kw):
                    super().__init__(**kw)
            routes = {
                "class": lambda: C(**kw),
                "class, literal keywords": lambda: C(b=1, name="x", a=2),
                "function": lambda: f(target, **kw),
                "function, literal keywords": lambda: f(target, b=1, name="x", a=2),
                "bound method": lambda: target.__init__(**kw),
                "descriptor get": lambda: type(f).__get__(f, target, C)(**kw),
                "partial": lambda: functools.partial(f, target, b=1)(name="x", a=2),
                "star arguments": lambda: f(*(target,), **kw),
                "star arguments, list": lambda: f(*[target], **kw),
                "call slot": lambda: type(f).__call__(f, target, **kw),
                "subclass through super": lambda: Sub(**kw),
            }
            out = {label: received(route) for label, route in routes.items()}
            # Many keywords through the vectorcall path.
            names = ["k%d" % i for i in range(300)]
            source = "f(target, " + ", ".join("%s=%d" % (n, i) for i, n in enumerate(names)) + ")"
            before = len(CALLS)
            exec(source, {"f": f, "target": target})
            [rec] = CALLS[before:]
            out["many"] = [list(rec.values.items()) == [(n, i) for i, n in enumerate(names)] + [("lan_name", "")],
                           rec.self is target]
            report(out)
        '''), FILES)
        many = value.pop("many")
        self.assertEqual(many, [True, True])
        for label, seen in value.items():
            with self.subTest(label):
                self.assertEqual(seen, [[["b", 1], ["name", "x"], ["a", 2], ["lan_name", "x"]], True, []])
        self.assertEqual(len(value), 11)

    def test_str_subclass_keywords_are_kept(self):
        mine, plain = both('''
            class Key(str):
                pass
            before = len(CALLS)
            f(target, **{Key("name"): "v", Key("other"): 1})
            [rec] = CALLS[before:]
            report([[type(k).__name__, k, v] for k, v in rec.values.items()])
        ''')
        self.assertEqual(mine, [["Key", "name", "v"], ["Key", "other", 1], ["str", "lan_name", "v"]])
        self.assertEqual(mine, plain)

    def test_inherited_constructor(self):
        mine, plain = both('''
            class Sub(C):
                pass
            class Deeper(Sub):
                pass
            out = [Sub.__init__ is f, Deeper.__init__ is f]
            doc = Deeper(name="d")
            rec = CALLS[-1]
            out += [type(rec.self).__name__, rec.self is doc, rec.values]
            out.append(outcome(lambda: Deeper(1)))
            report(out)
        ''')
        self.assertEqual(mine, [
            True, True, "Deeper", True, {"name": "d", "lan_name": "d"},
            ["TypeError", "ScwVpc.__init__() takes 1 positional argument but 2 were given", [], 0],
        ])
        self.assertEqual(mine, plain)


if __name__ == "__main__":
    unittest.main()
