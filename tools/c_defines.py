"""Reads the #define values of the project's shared headers, so that no Python tool retypes a
number or a name that assembly, C++ and the linker script take from the same header.

A value is an integer literal (a C suffix such as `u` is allowed), a string literal, or a
parenthesised expression of integers, earlier names and C's integer operators. Anything else
(function-like macros, guards without a value) is left out. `#ifndef` defaults count as written:
the tools see what a build without overrides sees.
"""
import ast
import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

_DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)[ \t]+(.+?)\s*$", re.M)
_COMMENTS = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
_INT = re.compile(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]*\b")
_OPERATORS = (ast.Expression, ast.BinOp, ast.UnaryOp, ast.Constant, ast.Name, ast.Load,
              ast.BitOr, ast.BitAnd, ast.BitXor, ast.LShift, ast.RShift, ast.Add, ast.Sub,
              ast.Mult, ast.FloorDiv, ast.Invert, ast.USub)


def _value(text, known):
    if text.startswith('"'):
        return ast.literal_eval(text)
    expr = _INT.sub(lambda m: str(int(m.group(1), 0)), text).replace("/", "//")
    try:
        tree = ast.parse(expr, mode="eval")
    except SyntaxError:
        return None
    for node in ast.walk(tree):
        if not isinstance(node, _OPERATORS) or (isinstance(node, ast.Name) and node.id not in known):
            return None
    return eval(compile(tree, "<define>", "eval"), {"__builtins__": {}}, dict(known))


def read(*paths):
    """{name: int or str} of every header in `paths` (relative to the repository root), in
    order, so that a later header may use an earlier one's names."""
    values = {}
    for path in paths:
        with open(os.path.join(ROOT, path)) as f:
            text = _COMMENTS.sub("", f.read())
        for name, text_value in _DEFINE.findall(text):
            value = _value(text_value, values)
            if value is not None:
                values.setdefault(name, value)
    return values
