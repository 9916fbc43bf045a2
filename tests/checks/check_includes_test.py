#!/usr/bin/env python3
"""Runs scripts/check-includes on small planted source trees: each case adds one file to a tree
that passes and says whether the check must refuse it."""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]

# Headers every case may include; the tree with only these passes.
BASE = {
    "src/util/json.hpp": "#pragma once\n",
    "src/diagnostics/diagnostics.hpp": '#pragma once\n#include "util/json.hpp"\n',
    "src/platform/shell.hpp": "#pragma once\n",
    "src/platform/mdns/mdns.hpp": "#pragma once\n",
    "src/platform/runtime/runtime.hpp": "#pragma once\n",
    "src/appconfig/app_config.hpp": '#pragma once\n#include "platform/shell.hpp"\n',
    "src/pairing/pairing.hpp": "#pragma once\n",
    "src/discovery/discovery.hpp": '#pragma once\n#include "platform/runtime/runtime.hpp"\n',
    "src/transport/transport.hpp": '#pragma once\n#include "pairing/pairing.hpp"\n',
    "src/commands/dispatcher.hpp": '#pragma once\n#include "transport/transport.hpp"\n',
}

CASES = [
    # (what, file, text, refused, expected words in the report)
    ("a higher layer uses a lower one", "src/transport/session.cpp",
     '#include "util/json.hpp"\n#include "platform/shell.hpp"\n', False, None),
    ("a lower layer includes a higher one's header", "src/util/thing.cpp",
     '#include <string>\n#include "transport/transport.hpp"\n', True,
     "src/util/thing.cpp:2: util/ may not include transport/transport.hpp"),
    ("siblings of one row stay apart", "src/discovery/peer.cpp",
     '#include "pairing/pairing.hpp"\n', True, "discovery/ may not include pairing/"),
    ("a platform backend includes the shell's context", "src/platform/gtk/probe.cpp",
     '#include "appconfig/app_config.hpp"\n', True, "platform/ may not include appconfig/"),
    ("the shell's context uses only platform and util", "src/appconfig/extra.cpp",
     '#include "diagnostics/diagnostics.hpp"\n', True, "appconfig/ may not include diagnostics/"),
    ("the composition root uses everything", "src/app/startup.cpp",
     '#include "appconfig/app_config.hpp"\n#include "commands/dispatcher.hpp"\n', False, None),
    ("a public header exposes a platform library", "src/pairing/pairing.hpp",
     '#pragma once\n#include "platform/mdns/mdns.hpp"\n', True,
     "the public header of pairing/ exposes platform/mdns/mdns.hpp"),
    ("an inner header may use the library", "src/pairing/socket.hpp",
     '#pragma once\n#include "platform/mdns/mdns.hpp"\n', False, None),
    ("a folder's own headers are always fine", "src/pairing/session.cpp",
     '#include "pairing/pairing.hpp"\n', False, None),
    ("system headers are the other check's business", "src/protocol/x.cpp",
     '#include <vector>\n#include "vector"\n', False, None),
]


def run(tree):
    return subprocess.run([SCRIPT, tree], capture_output=True, text=True, timeout=60)


def main():
    failed = 0
    for what, path, text, refused, words in CASES:
        with tempfile.TemporaryDirectory(prefix="marlune-includes-") as tree:
            for name, body in {**BASE, path: text}.items():
                os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                with open(os.path.join(tree, name), "w") as f:
                    f.write(body)
            result = run(tree)
            out = result.stdout + result.stderr
            ok = (result.returncode != 0) == refused and (words is None or words in out)
            if not refused and out.strip():
                ok = False
            if not ok:
                failed += 1
                print(f"FAIL {what}: exit {result.returncode}, output:\n{out}")
            else:
                print(f"ok   {what}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
