#!/usr/bin/env python3
"""Checks that the source tree keeps its layers.

  platform (src/platform/)  <-  core (src/)  <-  public API (include/)  <-  tools/, python/

A file may include headers of its own layer and of the layers below it, never of one above:
the platform layer includes no core or public header (ascii.h, which includes nothing of ours,
is shared by both), the public headers include only public headers, and the commands and the
Python binding include no header of src/. It also checks that no function in src/ runs over
80 lines. Prints each breach and exits 1 when there is one.

  scripts/check_layers.py [SOURCE_DIR]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
MOST_LINES = 80
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".h", ".cpp")


def files_under(*parts):
    top = os.path.join(ROOT, *parts)
    for directory, _, names in os.walk(top):
        for name in sorted(names):
            if name.endswith(SOURCES):
                yield os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), match.group(2)


def relative(path):
    return os.path.relpath(path, ROOT)


def in_src(name):
    """Whether a quoted include names a header of src/ (core or platform)."""
    return os.path.isfile(os.path.join(ROOT, "src", name))


breaches = []


def breach(path, number, text):
    breaches.append(f"{relative(path)}:{number}: {text}")


# The platform layer: only its own headers and ascii.h.
for path in files_under("src", "platform"):
    for number, kind, name in includes(path):
        if kind == "<" and name.startswith("vxapi"):
            breach(path, number, f"the platform layer includes the public header <{name}>")
        elif kind == '"' and not (name.startswith("platform/") or name == "ascii.h"):
            breach(path, number, f'the platform layer includes "{name}", a header of a layer above it')

# ascii.h is below both: it includes nothing of the project.
ascii_header = os.path.join(ROOT, "src", "ascii.h")
for number, kind, name in includes(ascii_header):
    if kind == '"':
        breach(ascii_header, number, f'ascii.h, shared by every layer, includes "{name}"')

# The core: its own headers, the platform layer's and the public ones; nothing of the commands.
for path in files_under("src"):
    if os.sep + "platform" + os.sep in path:
        continue
    for number, kind, name in includes(path):
        if kind == '"' and not (in_src(name) or name.startswith("vxapi")):
            breach(path, number, f'the library includes "{name}", a header of a layer above it')

# The public headers: only public headers.
for path in [os.path.join(ROOT, "include", "vxapi.h")] + list(files_under("include", "vxapi")):
    for number, kind, name in includes(path):
        if kind == '"' and not name.startswith("vxapi"):
            breach(path, number, f'a public header includes "{name}", which programs do not have')

# The commands and the binding: no header of src/.
for top in ("tools", os.path.join("python", "src"), "examples"):
    for path in files_under(top):
        own = os.path.dirname(path)
        for number, kind, name in includes(path):
            if kind != '"' or os.path.isfile(os.path.join(own, name)):
                continue
            if name.startswith("platform/") or in_src(name):
                breach(path, number, f'includes "{name}" of the library\'s internals; use the public API')


def long_functions(path):
    """(first line, lines, name) of each function body in the file longer than MOST_LINES."""
    with open(path, encoding="utf-8", errors="replace") as source:
        lines = source.read().split("\n")
    depth = 0
    start = None
    signature = ""
    pending = ""  # text since the last statement or brace at file scope
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("#"):
            continue  # the preprocessor's lines
        code = re.sub(r'"(\\.|[^"\\])*"', '""', line.split("//")[0])
        code = re.sub(r"'(\\.|[^'\\])*'", "''", code)
        for char in code:
            if char == "{":
                if depth == 0 and start is None:
                    head = pending.strip()
                    # namespace, class, struct, enum, extern "C" and initialiser braces at file
                    # scope open no function body.
                    if ")" in head and not re.match(r"^(namespace|class|struct|enum|union|extern)\b", head) \
                            and not head.endswith("="):
                        start = number
                        signature = " ".join(head.split())[:70]
                        depth = 1
                        pending = ""
                        continue
                    pending = ""
                    continue  # a scope we do not count; its body stays at file scope
                if start is not None:
                    depth += 1
            elif char == "}":
                if start is not None:
                    depth -= 1
                    if depth == 0:
                        if number - start + 1 > MOST_LINES:
                            yield start, number - start + 1, signature
                        start = None
                pending = ""
            elif char == ";" and start is None:
                pending = ""
            elif start is None:
                pending += char
        if start is None:
            pending += " "


for path in list(files_under("src")):
    for first, count, signature in long_functions(path):
        breach(path, first, f"{count} lines, over {MOST_LINES}: {signature}")

for line in breaches:
    print(line)
if breaches:
    print(f"layers: {len(breaches)} breaches")
    sys.exit(1)
print("layers: every include within its layer, every function in src/ within "
      f"{MOST_LINES} lines")
