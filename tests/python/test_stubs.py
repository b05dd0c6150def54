# The type stubs describe the module as it is: the same public names, the
# same members of Encoder, the same parameters in the same order; and the
# public API has its docstrings.
import ast
import inspect
import os

import krelcom

STUB = os.path.join(os.path.dirname(krelcom.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def stub_functions(body):
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef)}


def parameter_names(node):
    a = node.args
    rest = [x for x in (a.vararg, a.kwarg) if x is not None]
    return [x.arg for x in a.posonlyargs + a.args + a.kwonlyargs + rest]


def test_the_stubs_name_what_the_module_offers():
    tree = stub_tree()
    names = set()
    for n in tree.body:
        if isinstance(n, (ast.FunctionDef, ast.ClassDef)):
            names.add(n.name)
        elif isinstance(n, ast.AnnAssign):
            names.add(n.target.id)
    names = {n for n in names if not n.startswith("_")}
    assert set(krelcom.__all__) <= names
    public = {n for n in dir(krelcom) if not n.startswith("_") and n not in ("annotations",)}
    modules = {n for n in public if inspect.ismodule(getattr(krelcom, n))}
    assert names == public - modules


def test_the_stub_signatures_are_the_runtime_ones():
    tree = stub_tree()
    functions = stub_functions(tree.body)
    spelled = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "_Settings")
    spelled = [n.target.id for n in spelled.body if isinstance(n, ast.AnnAssign)]
    # The settings are the parameter list's, in its order, and the kept
    # short spellings of the VBR bounds.
    assert spelled == list(krelcom.SETTINGS) + ["vbr_min", "vbr_max"]
    assert [p for p in inspect.signature(krelcom.Encoder).parameters] == [
        "rate", "channels", "settings"]
    for name in ("encode", "encode_file", "module_path", "read_samples"):
        node = functions[name]
        runtime = inspect.signature(getattr(krelcom, name)).parameters.values()
        assert parameter_names(node) == [p.name for p in runtime], name
        if any(p.kind == p.VAR_KEYWORD for p in runtime):
            # **settings: Unpack[_Settings], Encoder's settings less rate and channels.
            assert "_Settings" in ast.dump(node.args.kwarg.annotation), name
    encoder = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Encoder")
    members = stub_functions(encoder.body)
    runtime = {n for n in vars(krelcom.Encoder) if not n.startswith("_") or n in
               ("__init__", "__enter__", "__exit__")}
    assert set(members) == runtime
    for name, node in members.items():
        member = getattr(krelcom.Encoder, name)
        if isinstance(member, property):
            continue
        assert parameter_names(node) == list(inspect.signature(member).parameters), name


def test_the_public_api_has_docstrings():
    for obj in (krelcom, krelcom.Encoder, krelcom.encode, krelcom.encode_file, krelcom.Error,
                krelcom.StreamFacts, krelcom.module_path):
        assert obj.__doc__ and len(obj.__doc__) > 40, obj
    for name, member in vars(krelcom.Encoder).items():
        if not name.startswith("_"):
            assert member.__doc__, name
