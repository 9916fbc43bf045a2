"""Two programs of the lab for the browser's real-program tests: prints each program's
namespace and start URL ("namespace" and "url" are the first one's), process id and identity
as one JSON line, then answers one JSON request per input line with one JSON line, until its
input closes. A request {"on": "a" or "b", "command", "args"} runs a command on that program;
{"lab": "connect"} has B dial A, as the page does for a paired device, and answers once both
sessions are authenticated; {"lab": "start" or "stop", "on": ...} starts or stops a program
with its folders kept.

With --b-disallows-flash the second program starts with flash connect disallowed, so the first
one never sees it allowing flash connect. With --b-files N, B is paired with A by A's device
code first, as a user did on an earlier day, and then stopped with N files of its own in its
drawer (which it offers on every connect, as a real peer does); B stays stopped until asked to
start, so that a page can open on A before the offers come."""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
from lab import Lab  # noqa: E402
from file_offers_test import seed_cache  # noqa: E402
from pairing_test import confirm_when_asked, discover, in_state, start_pairing, \
    wait_session  # noqa: E402
from xlab import connect  # noqa: E402

options = argparse.ArgumentParser()
options.add_argument("--b-disallows-flash", action="store_true")
options.add_argument("--b-files", type=int, default=0)
options = options.parse_args()


def pair(a, b):
    # Finding A is not what is tested here: a busy machine may take longer than a flow allows.
    discover(b, a, lambda d: d["pairingReady"], timeout=30)
    sid = start_pairing(b, a, a.identity["deviceCode"])
    confirm_when_asked(b, sid)
    wait_session(b, in_state("paired"), sessionId=sid)
    wait_session(a, in_state("paired"), direction="incoming",
                 remoteDeviceId=b.identity["deviceId"])


def answer(request):
    action = request.get("lab")
    target = {"a": a, "b": b}.get(request.get("on"))
    if action is None:
        return target.invoke(request["command"], request.get("args"))
    if action == "connect":
        sa, sb = connect(a, b)
        return {"a": sa, "b": sb}
    if action == "start":
        target.start()
        return None
    if action == "stop":
        target.stop()
        return None
    raise ValueError(f"no such request: {action}")


with Lab(2, start=False) as lab:
    a, b = lab.instances
    if options.b_disallows_flash:
        os.makedirs(b.data_dir, exist_ok=True)
        with open(os.path.join(b.data_dir, "disallow_flash.json"), "w") as f:
            f.write("true")
    for instance in lab.instances:
        instance.launch()
    for instance in lab.instances:
        instance.wait_ready()
    for instance in lab.instances:
        instance.identity = instance.invoke("device_identity")
    if options.b_files:
        pair(a, b)
        b.stop()
        seed_cache(b, options.b_files)
    print(json.dumps({"namespace": a.namespace, "url": a._run["url"],
                      "bNamespace": b.namespace, "bUrl": b._run["url"], "aPid": a.proc.pid,
                      "a": a.identity, "b": b.identity}),
          flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        try:
            reply = {"ok": answer(request)}
        except Exception as error:  # the test reads the text
            reply = {"error": str(error)}
        print(json.dumps(reply), flush=True)
