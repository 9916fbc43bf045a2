"""Two programs of the lab for the browser's real-program tests: prints each program's
namespace and start URL ("namespace" and "url" are the first one's) and identity as one JSON
line, then answers one JSON request per input line ({"on": "a" or "b", "command", "args"}) with
one JSON line, until its input closes. With --b-disallows-flash the second program starts with
flash connect disallowed, so the first one never sees it allowing flash connect."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from lab import Lab  # noqa: E402

with Lab(2, start=False) as lab:
    a, b = lab.instances
    if "--b-disallows-flash" in sys.argv[1:]:
        os.makedirs(b.data_dir, exist_ok=True)
        with open(os.path.join(b.data_dir, "disallow_flash.json"), "w") as f:
            f.write("true")
    for instance in lab.instances:
        instance.launch()
    for instance in lab.instances:
        instance.wait_ready()
    print(json.dumps({"namespace": a.namespace, "url": a._run["url"],
                      "bNamespace": b.namespace, "bUrl": b._run["url"],
                      "a": a.invoke("device_identity"), "b": b.invoke("device_identity")}),
          flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        target = {"a": a, "b": b}[request["on"]]
        try:
            answer = {"ok": target.invoke(request["command"], request.get("args"))}
        except Exception as error:  # the test reads the text
            answer = {"error": str(error)}
        print(json.dumps(answer), flush=True)
