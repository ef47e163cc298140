#!/usr/bin/env python3
"""A throwaway stand-in for the program's local server, for looking at the page without the real
program: serves web/ and a small fake API (config, prefs, instruments, bars of a random walk).
Usage: page_api.py PORT [--language en|fa|'']. Binds 127.0.0.1 only.
Tests steer it with POST /_fake {language, refuse_language, prefs, no_bars, blocked, hold_instruments}
and read what it saw with GET /_fake (beats, closing beacons and the keys they carried)."""
import json, math, os, random, struct, sys, threading, time
from http.server import ThreadingHTTPServer, SimpleHTTPRequestHandler
from urllib.parse import urlparse, parse_qs

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'web')
LANG = sys.argv[sys.argv.index('--language') + 1] if '--language' in sys.argv else ''
TFS = {'M1': 60, 'M5': 300, 'M15': 900, 'M30': 1800, 'H1': 3600, 'H4': 14400, 'D1': 86400, 'W1': 604800}
FIRST, LAST = 1420070400, 1735603200
INSTRUMENTS = [
    dict(symbol='EURUSD', name='Euro vs US Dollar', group='forex', digits=5, point=0.00001, base=108000),
    dict(symbol='GBPUSD', name='British Pound vs US Dollar', group='forex', digits=5, point=0.00001, base=127000),
    dict(symbol='XAUUSD', name='Gold vs US Dollar', group='metals', digits=2, point=0.01, base=203000),
    dict(symbol='BTCUSDT', name='Bitcoin vs Tether', group='crypto', digits=2, point=0.01, base=4300000, direct=True),
    dict(symbol='USDJPY', name='US Dollar vs Japanese Yen', group='forex', digits=3, point=0.001, base=150000, bars=0),
]
state = {'prefs': {}, 'alive': 0, 'closing': 0, 'keys': [], 'posted_prefs': 0}
opts = {'language': LANG, 'refuse_language': '', 'no_bars': False, 'blocked': False, 'hold_instruments': 0.0, 'freeze_prefs': False, 'instruments': 0, 'unplugged': False}
WEB = os.environ.get('PAGE_WEB', WEB)

def listed():
    extra = []
    for k in range(max(0, int(opts['instruments']) - len(INSTRUMENTS))):
        extra.append(dict(symbol='SYN%03d' % k, name='Synthetic market %d' % k, group=['forex', 'metals', 'indices', 'energy', 'crypto'][k % 5],
                          digits=5, point=0.00001, base=100000 + k, bars=(k % 3) * 1000000))
    return INSTRUMENTS + extra

def rows():
    out = []
    for i in listed():
        r = dict(i); r.pop('base', None)
        r.setdefault('bars', 5_000_000)
        if opts['no_bars']: r['bars'] = 0
        r.update(market='', quote=i['symbol'][3:], sibling='', direct=i.get('direct', False), first=FIRST if r['bars'] else 0,
                 last=LAST if r['bars'] else 0, has_spread=False, offered=True, offered_first=FIRST, offered_last=LAST)
        out.append(r)
    return out

def bars(symbol, tf, to, limit):
    inst = next((i for i in listed() if i['symbol'] == symbol), INSTRUMENTS[0])
    step = TFS.get(tf, 900)
    to = min(to, LAST)
    rnd = random.Random(hash((symbol, tf, to // step)))
    n = min(limit, 200000)
    t0 = (to // step) * step - n * step
    p = inst['base']; vol = max(1, p // 1500)
    out = bytearray()
    for k in range(n):
        t = t0 + k * step
        o = p
        c = o + int(rnd.gauss(0, vol) + vol * 0.3 * math.sin(k / 37))
        h = max(o, c) + abs(int(rnd.gauss(0, vol / 2)))
        l = min(o, c) - abs(int(rnd.gauss(0, vol / 2)))
        out += struct.pack('<IiiiiII', t, o, h, l, c, 12, rnd.randint(10, 900))
        p = c
    return bytes(out)

class H(SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=WEB, **k)
    def log_message(self, *a): pass
    def send_json(self, obj, code=200):
        b = json.dumps(obj).encode()
        self.send_response(code); self.send_header('Content-Type', 'application/json; charset=utf-8')
        self.send_header('Content-Length', str(len(b))); self.end_headers(); self.wfile.write(b)
    def body(self):
        n = int(self.headers.get('Content-Length') or 0)
        try: return json.loads(self.rfile.read(n) or b'{}')
        except Exception: return {}
    def config(self):
        return dict(language=opts['language'], version='0.9.0-preview', standing=dict(state='blocked' if opts['blocked'] else 'ok', current='0.9.0-preview', url=''), history_unplugged=bool(opts['unplugged']))
    def beat(self, q):
        state['alive'] += 1
        state['keys'].append(self.headers.get('X-Pelorin-Key') or q.get('k') or '')
        if q.get('closing') == '1': state['closing'] += 1
        return self.send_json({'ok': True})
    def do_GET(self):
        u = urlparse(self.path); q = {k: v[0] for k, v in parse_qs(u.query).items()}
        if u.path == '/_fake': return self.send_json(dict(state, **opts))
        if not u.path.startswith('/api/'): return super().do_GET()
        p = u.path[5:]
        if p == 'alive': return self.beat(q)
        if p == 'config': return self.send_json(self.config())
        if p == 'prefs': return self.send_json({'prefs': state['prefs']})
        if p == 'instruments':
            end = time.time() + opts['hold_instruments']
            while time.time() < end and opts['hold_instruments']: time.sleep(0.05)
        if p == 'instruments': return self.send_json({'instruments': rows(), 'groups': ['forex', 'metals', 'indices', 'energy', 'crypto'], 'timeframes': list(TFS)})
        if p == 'drawings': return self.send_json({'value': {}})
        if p == 'bars':
            b = bars(q.get('symbol', 'EURUSD'), q.get('tf', 'M1'), int(q.get('to', 2147483647)), int(q.get('limit', 5000)))
            self.send_response(200); self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('X-Bar-Count', str(len(b) // 28)); self.send_header('Cache-Control', 'no-store')
            self.send_header('Content-Length', str(len(b))); self.end_headers(); self.wfile.write(b); return
        if p == 'update': return self.send_json({'current': '0.9.0-preview'})
        if p == 'account': return self.send_json({'signed_in': False})
        return self.send_json({'error': 'not found'}, 404)
    def do_POST(self):
        u = urlparse(self.path); p = u.path[5:]; b = self.body()
        q = {k: v[0] for k, v in parse_qs(u.query).items()}
        if u.path == '/_fake':
            for k, v in b.items():
                if k == 'prefs': state['prefs'] = v
                elif k == 'reset': state.update(alive=0, closing=0, keys=[], posted_prefs=0)
                else: opts[k] = v
            return self.send_json(dict(state, **opts))
        if p == 'config':
            if 'language' in b and opts['refuse_language']: return self.send_json({'error': opts['refuse_language']}, 400)
            if b.get('language') in ('en', 'fa'): opts['language'] = b['language']
            return self.send_json(self.config())
        if p == 'prefs':
            state['posted_prefs'] += 1
            if not opts['freeze_prefs']: state['prefs'] = b.get('prefs', {})
            return self.send_json({'ok': True})
        if p == 'log': return self.send_json({'kept': len(b.get('events', []))})
        if p == 'alive': return self.beat(q)
        return self.send_json({'error': 'not found'}, 404)

if __name__ == '__main__':
    srv = ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H)
    srv.daemon_threads = True
    print('ready', flush=True)
    srv.serve_forever()
