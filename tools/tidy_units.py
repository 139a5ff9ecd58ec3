#!/usr/bin/env python3
"""The translation units tools/check-tidy.sh checks: one per library of ours under src/.

tidy_units.py BUILD WORK          writes WORK/<library>.cpp (including every source of the library)
                                  and WORK/compile_commands.json with each library's own flags.
tidy_units.py --add WORK UNIT A B gives the halves A and B of UNIT the flags of UNIT.
"""
import json
import os
import shlex
import sys


def compile_arguments(entry):
    return entry.get("arguments") or shlex.split(entry["command"])


def with_source(arguments, source):
    args = list(arguments)
    args[args.index("-c") + 1] = source
    args[args.index("-o") + 1] = source + ".o"
    return args


def write_units(build, work):
    root = os.getcwd()
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
    libraries = {}
    for entry in entries:
        source = os.path.abspath(os.path.join(entry["directory"], entry["file"]))
        if not os.path.relpath(source, root).startswith("src" + os.sep):
            continue
        args = compile_arguments(entry)
        # Sources of one library share its object folder and its flags.
        library = args[args.index("-o") + 1].split(".dir/")[0]
        libraries.setdefault(library, {"directory": entry["directory"], "arguments": args, "sources": []})
        libraries[library]["sources"].append(source)
    units = []
    for library, found in sorted(libraries.items()):
        unit = os.path.abspath(os.path.join(work, library.replace("CMakeFiles/", "").replace("/", "_") + ".cpp"))
        with open(unit, "w") as out:
            for source in sorted(found["sources"]):
                out.write('#include "%s"\n' % source)
        units.append({"directory": found["directory"], "arguments": with_source(found["arguments"], unit),
                      "file": unit})
    json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"), indent=1)


def add_halves(work, unit, halves):
    # Halves are added by parallel runs, so the database is rewritten under a lock.
    import fcntl
    path = os.path.join(work, "compile_commands.json")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        units = json.load(open(path))
        unit = os.path.abspath(unit)
        parent = next(u for u in units if u["file"] == unit)
        for half in halves:
            half = os.path.abspath(half)
            units.append({"directory": parent["directory"], "arguments": with_source(parent["arguments"], half),
                          "file": half})
        with open(path + ".tmp", "w") as out:
            json.dump(units, out, indent=1)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    if sys.argv[1] == "--add":
        add_halves(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        write_units(sys.argv[1], sys.argv[2])
