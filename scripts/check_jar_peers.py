#!/usr/bin/env python3
"""Checks that a library's jar holds the Java peers of exactly the classes
whose native methods the library exports: every exported Java_ symbol's
class is in the jar, and every class of the jar outside the generated
messages (com/zorbel/speech/proto/) and nested classes is one of them.

Usage: check_jar_peers.py JAR LIBRARY
"""

import re
import subprocess
import sys
import zipfile

MESSAGES = "com/zorbel/speech/proto/"


def exported_classes(library):
    """The classes (a/b/C) named by the library's exported Java_ symbols."""
    symbols = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             stdout=subprocess.PIPE, text=True).stdout.split()
    classes = set()
    for symbol in symbols:
        if not symbol.startswith("Java_"):
            continue
        # Java_<class>_<method>[__<signature>]: "_" separates the parts of
        # the class and the method, "_1" is an underscore of a name.
        name = symbol[len("Java_"):].split("__")[0]
        parts = re.split(r"_(?![0-9])", name)
        classes.add("/".join(p.replace("_1", "_") for p in parts[:-1]))
    return classes


def jar_peers(jar):
    with zipfile.ZipFile(jar) as z:
        return {n[:-len(".class")] for n in z.namelist()
                if n.endswith(".class") and "$" not in n and not n.startswith(MESSAGES)}


def main(argv):
    if len(argv) != 2:
        print("usage: check_jar_peers.py JAR LIBRARY")
        sys.exit(2)
    jar, library = argv
    exported = exported_classes(library)
    peers = jar_peers(jar)
    if not exported:
        print("check_jar_peers: %s exports no Java_ symbol" % library)
        sys.exit(1)
    ok = True
    for c in sorted(exported - peers):
        print("check_jar_peers: %s exports natives of %s, which %s lacks" % (library, c, jar))
        ok = False
    for c in sorted(peers - exported):
        print("check_jar_peers: %s holds %s, whose natives %s does not export" % (jar, c, library))
        ok = False
    if not ok:
        sys.exit(1)
    print("check_jar_peers: %s holds the %d peers of %s" % (jar, len(peers), library))


if __name__ == "__main__":
    main(sys.argv[1:])
