#!/usr/bin/env python3
"""Writes the project that README.md spells out into a directory, file by
file, so that the consumer check builds exactly what a reader copies.

In README.md every file of the project is one fenced code block right after
a line "<!-- project: NAME -->".

usage: readme_project.py README OUT_DIR
"""

import os
import re
import sys

EXPECTED = {"CMakeLists.txt", "my_impl.cpp", "my_service.cpp", "my_client.cpp"}


def blocks(text):
    pattern = re.compile(r"^<!-- project: (\S+) -->\n```[a-z]*\n(.*?)^```$", re.M | re.S)
    return {m.group(1): m.group(2) for m in pattern.finditer(text)}


def main():
    readme, out = sys.argv[1], sys.argv[2]
    with open(readme) as f:
        files = blocks(f.read())
    missing = EXPECTED - set(files)
    if missing:
        sys.exit(f"{readme} lacks the project files {sorted(missing)} (blocks after <!-- project: NAME -->)")
    os.makedirs(out, exist_ok=True)
    for name, body in files.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(body)
        print(f"  {name}: {body.count(chr(10))} lines")


if __name__ == "__main__":
    main()
