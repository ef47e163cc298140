"""A stand-in browser for the launcher's tests.

Records its arguments (one JSON line in $FAKE_BROWSER_LOG), follows the forwarding page when it
was opened on one, and then behaves as $FAKE_BROWSER_MODE says:
  record  exit at once
  page    beat /api/alive every 0.2 s for $FAKE_BROWSER_HOLD seconds (default 0.6), send the
          closing beacon, exit
"""
import json
import os
import re
import sys
import time
import urllib.parse
import urllib.request


def target_of(argv):
    for a in argv:
        if a.startswith("--app="):
            return a[len("--app="):]
    return argv[-1] if argv else ""


def follow(target):
    if not target.startswith("file://"):
        return target, None
    path = urllib.parse.unquote(target[len("file://"):])
    with open(path, encoding="utf-8") as f:
        page = f.read()
    m = re.search(r"location\.replace\((\".*?\")\)", page)
    return json.loads(m.group(1)), {"path": path, "mode": oct(os.stat(path).st_mode & 0o777)}


def get(url, key):
    req = urllib.request.Request(url, headers={"X-Pelorin-Key": key} if key else {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status
    except Exception as e:  # noqa: BLE001 - a fake page only reports what happened
        return str(e)


def main():
    argv = sys.argv[1:]
    target = target_of(argv)
    url, page = follow(target)
    record = {"argv": argv, "url": url, "page": page, "beats": []}
    mode = os.environ.get("FAKE_BROWSER_MODE", "record")
    if mode == "page":
        parts = urllib.parse.urlsplit(url)
        key = urllib.parse.parse_qs(parts.fragment).get("k", [""])[0]
        base = f"{parts.scheme}://{parts.netloc}"
        hold = float(os.environ.get("FAKE_BROWSER_HOLD", "0.6"))
        end = time.monotonic() + hold
        while True:
            record["beats"].append(get(base + "/api/alive", key))
            if time.monotonic() >= end:
                break
            time.sleep(0.2)
        record["beats"].append(get(base + "/api/alive?closing=1", key))
    log = os.environ.get("FAKE_BROWSER_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


main()
