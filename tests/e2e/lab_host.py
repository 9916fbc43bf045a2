"""Two programs of the lab for the browser's real-program workspace test: prints the first
program's namespace and start URL and the second one's identity as one JSON line, then
answers one JSON request per input line ({"on": "a" or "b", "command", "args"}) with one JSON
line, until its input closes."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from lab import Lab  # noqa: E402

with Lab(2) as lab:
    a, b = lab.instances
    print(json.dumps({"namespace": a.namespace, "url": a._run["url"],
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
