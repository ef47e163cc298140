#!/usr/bin/env python3
"""A stand-in for the sales server on 127.0.0.1, for tests only: one state model of the accounts,
sessions, recovery keys and authenticators, served over HTTP, or HTTPS with --cert/--key.

    sales_server.py [--record FILE] [--answers 200,500,slow,never] [--slow SECONDS]
                    [--cert PEM --key PEM]

Prints the port it listens on as the first line of standard output, then serves until killed.

The paths under /v1/ are one table (ROUTES) of handlers over the state, challenges and their
boards (POST /v1/challenge with make, join, began or post) among them. Every account answer is a
JSON object; refusals are {"error": sentence} with a 4xx status; a session is handed out only as
the cookie cv_session. The authenticator's right code is always CODE ("123456").

Sign-in with Google (/v1/account/google/*): a pairing's link points at this server; the browser's
proof of a pairing REF is always "proof-REF"; the Google account coming back is the one set with
/_fake/google (email GOOGLE_EMAIL at start). A claim with the proof opens the account Google is
attached to (its code step when it has an authenticator), attaches Google for a `join` pairing,
or asks for a name.

Fault reports (POST /v1/fault) take the next answer of --answers (the last one repeats):
  a number  answer that status with a small JSON body
  slow      wait --slow seconds (default 3), then answer 200
  never     read the request and never answer

Tests steer the model through /_fake/ (never recorded):
  POST /_fake/account  {username, password, totp, keys, early, has_password, token, email}
                       makes an account (and a session when token is given); answers {id, keys}
  POST /_fake/script   {path, answers: [answer, ...]}: the next requests to path (any method)
                       take these answers in turn, before the model. An answer is
                       {status, json | body | size, headers: [[name, value]], redirect, close}:
                       size makes a JSON object of exactly that many bytes; redirect answers 302
                       to that address; close drops the connection without answering; delay
                       waits that many seconds first
  POST /_fake/google   {ready, email}: whether Google is offered, and who Google says signed in
  POST /_fake/elsewhere {token}: that session was ended by a sign-in elsewhere
  GET  /_fake/received  every request so far: [{method, path, headers, body}]
  POST /_fake/reset     forgets everything
Every request outside /_fake/ is also appended to --record FILE as one JSON line.
"""
import argparse
import json
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CODE = "123456"
TELEGRAM = "PelorinSupport"
KEY_LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
HALF_GONE = "That sign-in took too long. Sign in again."
SESSION_OVER = "Your session has ended. Sign in again."
WRONG_LOGIN = "Wrong username or password."
WRONG_PASSWORD = "That password is not right."
WRONG_CODE = "That code is not right."
GOOGLE_EMAIL = "trader@gmail.test"
PAIRING_GONE = "That sign-in has expired. Start it again."


def square(fill="currentColor"):
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">'
            f'<path fill="{fill}" d="M0 0h7v7h-7z M14 0h7v7h-7z M0 14h7v7h-7z M9 9h3v3h-3z"/></svg>')


class Refused(Exception):
    def __init__(self, status, sentence=None):
        super().__init__(sentence)
        self.status, self.sentence = status, sentence


class Model:
    def __init__(self):
        self.reset()

    def reset(self):
        self.accounts = {}      # folded name -> account
        self.sessions = {}      # token -> folded name
        self.elsewhere = set()  # tokens ended by a sign-in elsewhere
        self.tickets = {}       # ticket -> folded name
        self.next_id = 1
        self.next_key = 1
        self.google_ready = True
        self.google_email = GOOGLE_EMAIL
        self.pairs = {}         # ref -> {secret, port, join, again, account}
        self.base = getattr(self, "base", "")
        self.challenges = {}    # code -> {data, maker, runs, began}

    # ---- records ----
    def make(self, username, password="", has_password=True, early=False, email=None):
        a = {"id": self.next_id, "username": username, "password": password, "created": 1767225600,
             "early": early, "has_password": has_password, "totp": None, "pending": None, "keys": [],
             "email": email, "google": None}
        self.next_id += 1
        self.accounts[username.strip().lower()] = a
        return a

    def public(self, a):
        out = {"id": a["id"], "username": a["username"], "created": a["created"], "has_password": a["has_password"],
               "early": a["early"], "google": True if a.get("google") else None}
        if a["email"]:
            out["email"] = a["email"]
        return out

    def new_key(self, a):
        whole = "".join(secrets.choice(KEY_LETTERS) for _ in range(12))
        row = {"id": self.next_key, "created": int(time.time()), "revoked": False, "key": whole}
        self.next_key += 1
        a["keys"].append(row)
        return row

    def ways(self, a):
        live = sum(1 for k in a["keys"] if not k["revoked"])
        totp = a["totp"] is not None
        google = bool(a.get("google"))
        return {"keys": live, "totp": totp, "google": google, "stranded": live == 0 and not totp and not google,
                "only_google": google and not a["has_password"] and live == 0 and not totp}

    def key_rows(self, a):
        return [{"id": k["id"], "created": k["created"], "revoked": k["revoked"]} for k in a["keys"]]

    def session(self, a):
        token = secrets.token_hex(16)
        self.sessions[token] = a["username"].strip().lower()
        return token

    def signed(self, a):
        return {"account": self.public(a)}, [("Set-Cookie", f"cv_session={self.session(a)}; Path=/; HttpOnly; Secure")]

    def who(self, token):
        name = self.sessions.get(token)
        if name is None or name not in self.accounts:
            raise Refused(401, SESSION_OVER)
        return self.accounts[name]

    def check_password(self, a, password):
        if a["has_password"] and password != a["password"]:
            raise Refused(400, WRONG_PASSWORD)


def route_me(m, token, body):
    if token in m.elsewhere:
        return {"elsewhere": True}
    return {"account": m.public(m.who(token)), "now": int(time.time())}


def route_support(m, token, body):
    return {"telegram": TELEGRAM, "url": "https://t.me/" + TELEGRAM, "qr": square()}


def route_in(m, token, body):
    if body.get("ticket") is not None:
        name = m.tickets.get(body.get("ticket"))
        if name is None or (not body.get("google") and name != body.get("username")):
            raise Refused(400, HALF_GONE)
        if body.get("code") != CODE:
            raise Refused(400, WRONG_CODE)
        del m.tickets[body["ticket"]]
        return m.signed(m.accounts[name])
    a = m.accounts.get(str(body.get("username", "")).strip().lower())
    if a is None or not a["has_password"] or body.get("password") != a["password"]:
        raise Refused(400, WRONG_LOGIN)
    if a["totp"] is not None:
        if body.get("code"):
            if body["code"] != CODE:
                raise Refused(400, WRONG_CODE)
            return m.signed(a)
        if not body.get("two_step"):
            raise Refused(400, "This account needs its authenticator code.")
        ticket = secrets.token_hex(8)
        m.tickets[ticket] = a["username"].strip().lower()
        return {"code_needed": True, "ticket": ticket, "minutes": 5}
    return m.signed(a)


def route_new(m, token, body):
    name = str(body.get("username", ""))
    if len(name.strip()) < 3:
        raise Refused(400, "Choose a username of at least 3 letters.")
    if name.strip().lower() in m.accounts:
        raise Refused(400, "That username is taken.")
    if len(str(body.get("password", ""))) < 8:
        raise Refused(400, "Choose a password of at least 8 characters.")
    return m.signed(m.make(name.strip(), str(body["password"])))


def route_back(m, token, body):
    a = m.accounts.get(str(body.get("username", "")).strip().lower())
    if body.get("way") == "key":
        live = [k for k in (a["keys"] if a else []) if not k["revoked"]]
        given = str(body.get("key", "")).replace("-", "").replace(" ", "").upper()
        if not any(k["key"] == given for k in live):
            raise Refused(400, "That key does not open this account.")
    else:
        if a is None or a["totp"] is None or body.get("code") != CODE:
            raise Refused(400, "That code does not open this account.")
    if len(str(body.get("password", ""))) < 8:
        raise Refused(400, "Choose a password of at least 8 characters.")
    a["password"], a["has_password"] = body["password"], True
    return m.signed(a)


def route_keys(m, token, body):
    a = m.who(token)
    return {"ways": m.ways(a), "keys": m.key_rows(a)}


def route_key_new(m, token, body):
    a = m.who(token)
    m.check_password(a, body.get("password"))
    row = m.new_key(a)
    w = row["key"]
    return {"whole": w, "grouped": "-".join((w[0:4], w[4:8], w[8:12])), "qr": square()}


def route_key_drop(m, token, body):
    a = m.who(token)
    m.check_password(a, body.get("password"))
    for k in a["keys"]:
        if k["id"] == body.get("id"):
            k["revoked"] = True
            return {"ways": m.ways(a), "keys": m.key_rows(a)}
    raise Refused(400, "There is no such key.")


def route_totp_start(m, token, body):
    a = m.who(token)
    a["pending"] = "".join(secrets.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") for _ in range(16))
    return {"secret": a["pending"], "qr": square()}


def route_totp_confirm(m, token, body):
    a = m.who(token)
    m.check_password(a, body.get("password"))
    if a["pending"] is None or body.get("secret") != a["pending"]:
        raise Refused(400, "Start the authenticator again.")
    if body.get("code") != CODE:
        raise Refused(400, WRONG_CODE)
    a["totp"], a["pending"] = a["pending"], None
    return {"ok": True, "ways": m.ways(a)}


def route_totp_drop(m, token, body):
    a = m.who(token)
    m.check_password(a, body.get("password"))
    a["totp"] = None
    return {"ok": True, "ways": m.ways(a)}


def route_password(m, token, body):
    a = m.who(token)
    if a["has_password"] and body.get("old") != a["password"]:
        raise Refused(400, WRONG_PASSWORD)
    if len(str(body.get("password", ""))) < 8:
        raise Refused(400, "Choose a password of at least 8 characters.")
    a["password"], a["has_password"] = body["password"], True
    return {"ok": True}


def route_out(m, token, body):
    m.who(token)
    m.sessions.pop(token, None)
    return {"ok": True}


def route_out_all(m, token, body):
    name = m.who(token)["username"].strip().lower()
    for t in [t for t, n in m.sessions.items() if n == name]:
        del m.sessions[t]
    return {"ok": True}


def route_google_ready(m, token, body):
    return {"ready": m.google_ready}


def route_google_pair(m, token, body):
    owner = None
    if body.get("join"):
        a = m.who(token)
        m.check_password(a, body.get("password"))
        owner = a["username"].strip().lower()
    elif body.get("again"):
        owner = m.who(token)["username"].strip().lower()
    ref, secret = secrets.token_hex(6), secrets.token_hex(8)
    m.pairs[ref] = {"secret": secret, "port": body.get("port"), "join": bool(body.get("join")),
                    "again": bool(body.get("again")), "account": owner}
    return {"ref": ref, "secret": secret, "url": f"{m.base}/v1/account/google/go?ref={ref}", "minutes": 10}


def pairing(m, body):
    p = m.pairs.get(str(body.get("ref", "")))
    if p is None or p["secret"] != body.get("secret"):
        raise Refused(400, PAIRING_GONE)
    return p


def handed(m, a):
    return {"token": m.session(a), "account": m.public(a)}


def route_google_claim(m, token, body):
    p = pairing(m, body)
    if body.get("proof") != "proof-" + str(body["ref"]):
        return {"waiting": True}
    email = m.google_email
    if p["join"]:
        a = m.accounts[p["account"]]
        a["google"] = email
        a["email"] = a["email"] or email
        del m.pairs[body["ref"]]
        return handed(m, a)
    for name, a in m.accounts.items():
        if a.get("google") == email:
            del m.pairs[body["ref"]]
            if a["totp"] is not None:
                ticket = secrets.token_hex(8)
                m.tickets[ticket] = name
                return {"code_needed": True, "ticket": ticket}
            return handed(m, a)
    return {"name_yourself": True, "email": email}


def route_google_name(m, token, body):
    p = pairing(m, body)
    if body.get("proof") != "proof-" + str(body["ref"]):
        raise Refused(400, PAIRING_GONE)
    name = str(body.get("username", "")).strip()
    if len(name) < 3:
        raise Refused(400, "Choose a username of at least 3 letters.")
    if name.lower() in m.accounts:
        raise Refused(400, "That username is taken.")
    a = m.make(name, "", has_password=False, email=m.google_email)
    a["google"] = m.google_email
    del m.pairs[body["ref"]]
    return handed(m, a)


def route_google_drop(m, token, body):
    a = m.who(token)
    m.check_password(a, body.get("password"))
    if not a.get("google"):
        raise Refused(400, "Google is not attached to this account.")
    a["google"] = None
    return {"ok": True}


BOARD_MOST = 50
NO_CHALLENGE = "No challenge has that code."


def route_challenge(m, token, body):
    me = m.sessions.get(token) if token else None
    if "make" in body:
        code = "".join(secrets.choice(KEY_LETTERS) for _ in range(6))
        m.challenges[code] = {"data": body["make"], "maker": me, "runs": [], "began": set()}
        return {"code": code}
    code = body.get("join") or body.get("began") or body.get("post")
    c = m.challenges.get(code)
    if c is None:
        raise Refused(404, NO_CHALLENGE)

    def board():
        return [{k: v for k, v in r.items() if k != "account"} | ({"you": r["account"] == me} if me else {})
                for r in c["runs"]]

    played = me is not None and (me in c["began"] or any(r["account"] == me for r in c["runs"]))
    if "join" in body:
        return {"data": c["data"], "runs": board(), "played": played}
    if "began" in body:
        if me is not None:
            c["began"].add(me)
        return {"played": played}
    if len(c["runs"]) >= BOARD_MOST:
        return {"runs": board(), "kept": False, "why": "full"}
    if me is None or (body.get("begun") is True and me not in c["began"]):
        return {"runs": board(), "kept": False, "why": "unbegun"}
    if any(r["account"] == me for r in c["runs"]):
        return {"runs": board(), "kept": False, "why": "first"}
    c["runs"].append({"who": body.get("who", ""), "trades": body.get("trades", []), "at": int(time.time()),
                      "maker": me == c["maker"], "account": me})
    return {"runs": board(), "kept": True}


ROUTES = {
    ("GET", "/v1/account/google/ready"): route_google_ready,
    ("POST", "/v1/account/google/pair"): route_google_pair,
    ("POST", "/v1/account/google/claim"): route_google_claim,
    ("POST", "/v1/account/google/name"): route_google_name,
    ("POST", "/v1/account/google/drop"): route_google_drop,
    ("GET", "/v1/account/me"): route_me,
    ("GET", "/v1/support"): route_support,
    ("POST", "/v1/account/in"): route_in,
    ("POST", "/v1/account/new"): route_new,
    ("POST", "/v1/account/back"): route_back,
    ("GET", "/v1/account/keys"): route_keys,
    ("POST", "/v1/account/keys/new"): route_key_new,
    ("POST", "/v1/account/keys/drop"): route_key_drop,
    ("POST", "/v1/account/totp/start"): route_totp_start,
    ("POST", "/v1/account/totp/confirm"): route_totp_confirm,
    ("POST", "/v1/account/totp/drop"): route_totp_drop,
    ("POST", "/v1/account/password"): route_password,
    ("POST", "/v1/account/out"): route_out,
    ("POST", "/v1/account/out-all"): route_out_all,
    ("POST", "/v1/challenge"): route_challenge,
}


def sized(n):
    head, tail = '{"pad":"', '"}'
    return (head + "x" * max(0, n - len(head) - len(tail)) + tail).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record")
    ap.add_argument("--answers", default="200")
    ap.add_argument("--slow", type=float, default=3.0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    fault_answers = args.answers.split(",")
    lock = threading.Lock()
    model = Model()
    scripts = {}
    received = []
    faults = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send(self, status, data, headers=(), ctype="application/json"):
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_json(self, status, obj, headers=()):
            self.send(status, json.dumps(obj).encode(), headers)

        def token(self):
            for part in (self.headers.get("Cookie") or "").split(";"):
                name, _, value = part.strip().partition("=")
                if name == "cv_session":
                    return value
            return None

        def control(self, path, body):
            with lock:
                if path == "/_fake/account":
                    a = model.make(body["username"], body.get("password", ""), body.get("has_password", True),
                                   body.get("early", False), body.get("email"))
                    if body.get("totp"):
                        a["totp"] = "FAKESECRET"
                    keys = [model.new_key(a)["key"] for _ in range(int(body.get("keys", 0)))]
                    if body.get("token"):
                        model.sessions[body["token"]] = a["username"].strip().lower()
                    return self.send_json(200, {"id": a["id"], "keys": keys})
                if path == "/_fake/script":
                    scripts.setdefault(body["path"], []).extend(body["answers"])
                    return self.send_json(200, {"ok": True})
                if path == "/_fake/google":
                    if "ready" in body:
                        model.google_ready = bool(body["ready"])
                    if "email" in body:
                        model.google_email = body["email"]
                    return self.send_json(200, {"ok": True})
                if path == "/_fake/elsewhere":
                    model.elsewhere.add(body["token"])
                    return self.send_json(200, {"ok": True})
                if path == "/_fake/received":
                    return self.send_json(200, list(received))
                if path == "/_fake/reset":
                    model.reset()
                    scripts.clear()
                    received.clear()
                    return self.send_json(200, {"ok": True})
            self.send_json(404, {})

        def scripted(self, answer):
            if answer.get("delay"):
                time.sleep(answer["delay"])
            if answer.get("close"):
                self.close_connection = True
                return
            headers = [tuple(h) for h in answer.get("headers", [])]
            status = answer.get("status", 200)
            if "redirect" in answer:
                return self.send(answer.get("status", 302), b"", headers + [("Location", answer["redirect"])], None)
            if "size" in answer:
                data = sized(answer["size"])
            elif "json" in answer:
                data = json.dumps(answer["json"]).encode()
            else:
                data = answer.get("body", "").encode()
            self.send(status, data, headers)

        def fault(self):
            with lock:
                answer = fault_answers[min(faults[0], len(fault_answers) - 1)]
                faults[0] += 1
            if answer == "never":
                time.sleep(3600)
                return
            status = 200
            if answer == "slow":
                time.sleep(args.slow)
            else:
                status = int(answer)
            self.send_json(status, {"ok": 200 <= status < 300})

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            path = self.path.split("?", 1)[0]
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                body = {}
            if not isinstance(body, dict):
                body = {}
            if path.startswith("/_fake/"):
                return self.control(path, body)
            record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": raw}
            with lock:
                received.append(record)
                if args.record:
                    with open(args.record, "a", encoding="utf-8") as f:
                        f.write(json.dumps(record) + "\n")
                queued = scripts.get(path)
                answer = queued.pop(0) if queued else None
            if answer is not None:
                return self.scripted(answer)
            if path == "/v1/fault":
                return self.fault()
            handler = ROUTES.get((self.command, path))
            if handler is None:
                return self.send(404, b"")
            try:
                with lock:
                    out = handler(model, self.token(), body)
            except Refused as r:
                return self.send_json(r.status, {"error": r.sentence} if r.sentence else {})
            obj, headers = out if isinstance(out, tuple) else (out, [])
            self.send_json(200, obj, headers)

        do_POST = handle_any
        do_GET = handle_any
        do_PUT = handle_any
        do_DELETE = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    model.base = f"{'https' if args.cert else 'http'}://127.0.0.1:{server.server_address[1]}"
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
