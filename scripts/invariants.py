#!/usr/bin/env python3
"""Checks the C++ of src/ for what the kit's invariants forbid, and fails with file and line.

    python3 scripts/invariants.py [FILE...]

Without files it checks every .cpp and .hpp under src/. Comments and string
literals are blanked first, so a rule named in a comment or a message is no
alarm. The rules:
  - no bare Py_DECREF or Py_XDECREF in a module (src/mirn_sdk): a kit::ref owns each reference;
  - no `_Py` name anywhere: no private CPython API;
  - no PyErr_Fetch, PyErr_Restore or PyErr_NormalizeException (deprecated from 3.12) in a module, and in the
    kit only on the pre-3.12 side of a PY_VERSION_HEX check against 0x030C0000;
  - every `catch (...)` block rethrows (`throw;`), so the forced unwind that ends a
    thread at interpreter exit goes on;
  - no `noexcept` other than `noexcept(false)`, except on a move constructor or
    move assignment (a parameter `T&&`), which moves pointers and calls nothing.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def blank(text):
    """The text with comments and the insides of string and character literals as spaces, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delim = ")" + text[i + 2:open_paren] + '"'
            j = text.find(delim, open_paren)
            j = n if j < 0 else j + len(delim)
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2:j - 1]) + '"')
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


VERSION_CHECK = re.compile(r"PY_VERSION_HEX\s*(<|>=)\s*0x030[cC]0000\b")


def pre_312_lines(lines):
    """For each line, whether it lies on the pre-3.12 side of a version check."""
    stack, marks = [], []  # per #if: (its 3.12 comparison or None, in #else)
    for line in lines:
        directive = re.match(r"\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", line)
        if directive:
            kind, rest = directive.groups()
            if kind in ("if", "ifdef", "ifndef"):
                check = VERSION_CHECK.search(rest) if kind == "if" else None
                stack.append([check.group(1) if check and "||" not in rest else None, False])
            elif kind == "elif" and stack:
                stack[-1] = [None, True]
            elif kind == "else" and stack:
                stack[-1][1] = True
            elif kind == "endif" and stack:
                stack.pop()
        marks.append(any((op == "<") != in_else for op, in_else in stack if op))
    return marks


def catch_all_without_rethrow(code):
    """Line numbers of `catch (...)` blocks that hold no `throw;`."""
    found = []
    for m in re.finditer(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{", code):
        depth, j = 1, m.end()
        while j < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[j], 0)
            j += 1
        if not re.search(r"\bthrow\s*;", code[m.end():j]):
            found.append(code.count("\n", 0, m.start()) + 1)
    return found


def check(rel, text):
    """The problems of one file's text; rel is its path from the repository's root."""
    in_module = rel.startswith("src/mirn_sdk/")
    code = blank(text)
    lines = code.split("\n")
    pre_312 = pre_312_lines(lines)
    problems = []
    for number, line in enumerate(lines, 1):
        def report(message):
            problems.append(f"{rel}:{number}: {message}")
        if in_module and re.search(r"\bPy_X?DECREF\b", line):
            report("a bare Py_DECREF in a module: let a kit::ref own the reference")
        for name in re.findall(r"(?<![A-Za-z0-9_])_Py\w*", line):
            report(f"{name} is private CPython API")
        triple = re.search(r"\bPyErr_(Fetch|Restore|NormalizeException)\b", line)
        if triple and (in_module or not pre_312[number - 1]):
            where = "in a module: use kit::saved_error" if in_module else "outside a pre-3.12 version check"
            report(f"the error triple (PyErr_Fetch, PyErr_Restore, PyErr_NormalizeException; deprecated from 3.12) {where}")
        for m in re.finditer(r"\bnoexcept\b(?!\s*\(\s*false\s*\))", line):
            if "&&" not in line[:m.start()]:
                report("noexcept: a forced unwind through it would abort the process")
    for number in catch_all_without_rethrow(code):
        problems.append(f"{rel}:{number}: catch (...) without `throw;`: it would swallow the forced unwind")
    return problems


def main(argv):
    files = [Path(a) for a in argv] or sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp"))
    problems = [p for f in files for p in check(f.resolve().relative_to(ROOT).as_posix(), f.read_text(encoding="utf-8"))]
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"invariants.py: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"invariants.py: {len(files)} files keep the kit's invariants")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
