// The prop rules: the normal form, the firm's day against the time-zone database, the judge of
// each quote and bar, the saved form, the traded days and the dealing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as P from '../../web/prop.js';

const DAY = 86400;
const utc = (s) => Date.parse(s + 'Z') / 1000;

test('normalise: the edge cases', () => {
  for (const input of [null, [], {}, 5, 'x']) {
    const r = P.normalise(input);
    assert.equal(r.id, 'custom');
    assert.equal(r.balance, 100000);
    assert.equal(r.leverage, 100);
    assert.deepEqual(r.phases, [{ target: 0, days: 0, minDays: 0 }]);
    assert.deepEqual(r.dailyLoss, { percent: 0, of: 'dayStartBalance' });
    assert.deepEqual(r.maxLoss, { percent: 0, of: 'initialBalance', trailing: false });
    assert.equal(r.floating, null);
    assert.equal(r.newsMinutes, 0);
    assert.equal(r.weekend, true);
    assert.equal(r.dayOffsetMin, 180);
    assert.equal(r.daySummer, '');
  }
  const cases = [
    [{ phases: Array.from({ length: 12 }, (_, i) => ({ target: i })) }, (r) => r.phases.length, 10],
    [{ phases: [{ days: 5000 }] }, (r) => r.phases[0].days, 3650],
    [{ phases: [{ days: -3 }] }, (r) => r.phases[0].days, 0],
    [{ phases: [{ days: 2.5 }] }, (r) => r.phases[0].days, 3],
    [{ minDays: 4, phases: [{}, { minDays: 1 }] }, (r) => r.phases.map((p) => p.minDays).join(), '4,1'],
    [{ phases: [7] }, (r) => JSON.stringify(r.phases), '[{"target":0,"days":0,"minDays":0}]'],
    [{ weekend: 'no' }, (r) => r.weekend, true],
    [{ weekend: false }, (r) => r.weekend, false],
    [{ dayOffsetMin: 1500 }, (r) => r.dayOffsetMin, 180],
    [{ dayOffsetMin: -1440 }, (r) => r.dayOffsetMin, -1440],
    [{ floating: { percent: 0 } }, (r) => r.floating, null],
    [{ floating: { percent: 0.02, mode: 'RISK' } }, (r) => r.floating.mode, 'loss'],
    [{ floating: { percent: 0.02, mode: 'risk', of: 'x' } }, (r) => JSON.stringify(r.floating), '{"percent":0.02,"of":"initialBalance","mode":"risk"}'],
    [{ dailyLoss: { percent: 0.05, of: 'dayStartEquity' } }, (r) => r.dailyLoss.of, 'dayStartEquity'],
    [{ dailyLoss: { percent: 0.05, of: 'equity' } }, (r) => r.dailyLoss.of, 'dayStartBalance'],
    [{ balance: '25000' }, (r) => r.balance, 25000],
    [{ balance: 0 }, (r) => r.balance, 100000],
    [{ balance: -5 }, (r) => r.balance, 100000],
    [{ balance: 2e12 }, (r) => r.balance, 100000],
    [{ id: 12345 }, (r) => r.id, '12345'],
    [{ firm: 'f'.repeat(300) }, (r) => r.firm.length, 200],
    [{ leverage: true }, (r) => r.leverage, 1],
    [{ leverage: null }, (r) => r.leverage, 0],
    [{ leverage: 1e16 }, (r) => r.leverage, 100],
    [{ newsMinutes: 2000 }, (r) => r.newsMinutes, 1440],
    [{ daySummer: 'EU' }, (r) => r.daySummer, ''],
    [{ maxLoss: { trailing: 'yes' } }, (r) => r.maxLoss.trailing, true],
  ];
  for (const [input, pick, want] of cases) assert.deepEqual(pick(P.normalise(input)), want, JSON.stringify(input).slice(0, 80));
  assert.deepEqual(Object.keys(P.normalise({})), ['id', 'firm', 'plan', 'checked', 'balance', 'leverage', 'phases', 'dailyLoss',
    'maxLoss', 'floating', 'consistency', 'newsMinutes', 'weekend', 'dayOffsetMin', 'daySummer']);
});

test('normalise: a normalised rule set normalises to itself', () => {
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const anyValue = (depth = 0) => {
    const pick = Math.floor(rnd() * 9);
    if (pick === 0) return null;
    if (pick === 1) return rnd() < 0.5;
    if (pick === 2) return (rnd() - 0.5) * 10 ** Math.floor(rnd() * 18);
    if (pick === 3) return String(Math.floor(rnd() * 3000));
    if (pick === 4) return ['eu', 'us', 'risk', 'loss', 'initialBalance', 'dayStartEquity', 'dayStartBalance', ''][Math.floor(rnd() * 8)];
    if (pick === 5 && depth < 2) return Array.from({ length: Math.floor(rnd() * 13) }, () => anyValue(depth + 1));
    if (pick >= 6 && depth < 2) {
      const o = {};
      for (const k of ['percent', 'of', 'mode', 'trailing', 'target', 'days', 'minDays']) if (rnd() < 0.5) o[k] = anyValue(depth + 1);
      return o;
    }
    return 0;
  };
  const fields = ['id', 'firm', 'plan', 'checked', 'balance', 'leverage', 'phases', 'dailyLoss', 'maxLoss', 'floating',
    'consistency', 'newsMinutes', 'weekend', 'dayOffsetMin', 'daySummer', 'minDays'];
  for (let i = 0; i < 500; i++) {
    const input = {};
    for (const f of fields) if (rnd() < 0.6) input[f] = anyValue();
    const once = P.normalise(input);
    assert.deepEqual(P.normalise(once), once, JSON.stringify(input));
  }
});

test('summerHour agrees with the time-zone database from 2000 to 2030', () => {
  const script = `
import datetime, zoneinfo, json
out = {}
for rule, zone in (("eu", "Europe/London"), ("us", "America/New_York")):
    z = zoneinfo.ZoneInfo(zone)
    rows = []
    t = int(datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    end = int(datetime.datetime(2031, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    prev = None
    while t < end:
        dst = bool(datetime.datetime.fromtimestamp(t, z).dst())
        if prev is not None and dst != prev:
            lo, hi = t - 3 * 3600, t
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if bool(datetime.datetime.fromtimestamp(mid, z).dst()) == dst: hi = mid
                else: lo = mid
            rows.append([hi, dst])
        prev = dst
        t += 3 * 3600
    out[rule] = rows
print(json.dumps(out))`;
  const table = JSON.parse(execFileSync('python3', ['-c', script], { encoding: 'utf8' }));
  for (const rule of ['eu', 'us']) {
    assert.equal(table[rule].length, 62, rule);
    for (const [t, on] of table[rule]) {
      assert.equal(P.summerHour(t, rule), on ? 3600 : 0, `${rule} ${t}`);
      assert.equal(P.summerHour(t - 1, rule), on ? 0 : 3600, `${rule} ${t - 1}`);
    }
  }
  assert.equal(P.summerHour(utc('2024-07-01T12:00:00'), ''), 0);
  assert.equal(P.dayOf(utc('2024-07-01T21:30:00'), 120, 'eu'), Math.floor(utc('2024-07-02T00:00:00') / DAY));
  assert.equal(P.dayOf(utc('2024-01-15T21:30:00'), 120, 'eu'), Math.floor(utc('2024-01-15T00:00:00') / DAY));
  assert.equal(P.summerHour(utc('2024-03-10T06:59:00'), 'us'), 0);
  assert.equal(P.summerHour(utc('2024-03-10T07:00:00'), 'us'), 3600);
});

// An account of one instrument whose positions are worth (price - entry) × side × size.
function account(balance) {
  return {
    balance, open: [], isSpot: false, bid: 1, ask: 1,
    profitOf(p, bid = this.bid, ask = this.ask) { return (p.side > 0 ? bid - p.entry : p.entry - ask) * p.size * p.side * p.side; },
    floatingAt(bid = this.bid, ask = this.ask) { return this.open.reduce((s, p) => s + this.profitOf(p, bid, ask), 0); },
    equityAt(bid = this.bid, ask = this.ask) { return this.balance + this.floatingAt(bid, ask); },
  };
}
const RULES = { dailyLoss: { percent: 0.05, of: 'dayStartBalance' }, maxLoss: { percent: 0.1, of: 'initialBalance' },
  dayOffsetMin: 0, phases: [{ target: 0.08, days: 30, minDays: 2 }] };

test('quote: lines in order, touching one is a breach, the weekend carry after the day opens', () => {
  const mon = utc('2024-03-04T10:00:00');
  const cases = [
    // [what, rules over RULES, balance, position entry, bid at the quote, rule broken, line]
    ['one cent above the daily line', {}, 100000, 100, 100 - 5000 + 0.01, null, null],
    ['exactly on the daily line', {}, 100000, 100, 100 - 5000, 'daily', 95000],
    ['both lines crossed: the overall first', {}, 100000, 100, 100 - 20000, 'maxloss', 90000],
    ['the daily line of the initial balance', { dailyLoss: { percent: 0.03, of: 'initialBalance' } }, 100000, 100, 100 - 3000, 'daily', 97000],
    ['open loss past the floating cap', { floating: { percent: 0.01, mode: 'loss' } }, 100000, 100, 100 - 1000.01, 'floating', 1000],
    ['open loss on the floating cap', { floating: { percent: 0.01, mode: 'loss' } }, 100000, 100, 100 - 1000, null, null],
  ];
  for (const [what, extra, bal, entry, bid, rule, line] of cases) {
    const s = P.start({ ...RULES, ...extra }, { balance: bal, at: mon });
    const a = account(bal);
    a.open.push({ side: 1, entry, size: 1, sl: 0 });
    a.bid = a.ask = bid;  // the account stands at the quote it is stepping through
    const b = P.quote(s, a, bid, bid, mon + 60);
    assert.equal(b ? b.rule : null, rule, what);
    if (rule) {
      assert.equal(b.line, line, what);
      assert.equal(P.quote(s, a, bid, bid, mon + 120), null, what + ': a failed state answers nothing');
    }
  }
  const fri = utc('2024-03-08T20:00:00'), nextMon = utc('2024-03-11T08:00:00');
  for (const [open, want] of [[true, 'weekend'], [false, null]]) {
    const s = P.start({ ...RULES, weekend: false }, { balance: 1000, at: fri });
    const a = account(1000);
    if (open) a.open.push({ side: 1, entry: 1, size: 1, sl: 0 });
    assert.equal(P.quote(s, a, 1, 1, fri + 60), null);
    a.balance = 1010;
    const b = P.quote(s, a, 1, 1, nextMon);
    assert.equal(b ? b.rule : null, want);
    assert.equal(s.dayKey, Math.floor(nextMon / DAY), 'the new day has opened');
    assert.equal(s.dayStartBalance, 1010);
    if (b) assert.equal(b.line, 0);
  }
});

test('bar: the time limit, the pass waiting to be flat, consistency, days in it', () => {
  const t0 = utc('2024-03-04T10:00:00');
  const s = P.start(RULES, { balance: 1000, at: t0 });
  const a = account(1000);
  assert.equal(P.bar(s, a, t0 + 30 * DAY - 1), null);
  assert.equal(P.bar(s, a, t0 + 30 * DAY).rule, 'time');

  const p = P.start(RULES, { balance: 1000, at: t0 });
  const b = account(1080);
  b.open.push({ side: 1, entry: 1, size: 1 });
  P.closed(p, { closeTime: t0 + 60, profit: 40 });
  P.closed(p, { closeTime: t0 + DAY, profit: 40 });
  P.bar(p, b, t0 + DAY + 60);
  assert.equal(p.passedAt, 0, 'a position is still open');
  b.open = [];
  P.bar(p, b, t0 + DAY + 120);
  assert.equal(p.passedAt, t0 + DAY + 120);
  assert.equal(P.read(p, b).state, 'passed');

  const c = P.start({ ...RULES, consistency: 0.5, phases: [{ target: 0.01, minDays: 0 }] }, { balance: 100000, at: t0 });
  P.closed(c, { closeTime: t0 + 60, profit: 600 });
  P.closed(c, { closeTime: t0 + DAY + 60, profit: 400 });
  const br = P.bar(c, account(101000), t0 + DAY + 120);
  assert.deepEqual([br.rule, br.line], ['consistency', 0.5]);

  const sat = utc('2024-03-09T12:00:00');
  const d = P.start({ dayOffsetMin: 0 }, { balance: 1000, at: sat - DAY });
  const acc = account(1000);
  P.bar(d, acc, sat);
  P.bar(d, acc, sat + DAY);
  P.bar(d, acc, sat + 2 * DAY);
  assert.equal(P.daysDone(d), 1, 'Friday only; the weekend passed through does not count');
  P.closed(d, { closeTime: sat, profit: 1 });
  assert.equal(P.daysDone(d), 2, 'a traded Saturday counts');
});

test('closed: a trade near an event is a news hit, never a breach', () => {
  const t = utc('2024-03-04T12:30:00');
  const s = P.start({ newsMinutes: 2 }, { balance: 1000, at: t - 3600 });
  P.closed(s, { openTime: t + 90, closeTime: t + 3600, profit: 5 }, [{ time: t - 9999, title: 'far' }, { time: t, title: 'NFP' }]);
  assert.deepEqual(s.newsHits, [{ at: t + 90, event: 'NFP', when: t }]);
  assert.equal(s.breach, null);
});

test('serialise and revive keep a state, cut long lists and check every field', () => {
  const t0 = utc('2024-03-04T10:00:00');
  const s = P.start(RULES, { balance: 5000, at: t0 });
  P.closed(s, { closeTime: t0 + 60, profit: 12.5 });
  s.before = { account: { balance: 1 }, symbol: 'EURUSD', now: t0 };
  const back = P.revive(P.serialise(s));
  assert.deepEqual(P.serialise(back), P.serialise(s));
  const raw = P.serialise(s);
  raw.daysSeen = Array.from({ length: 5000 }, (_, i) => 19000 + i);
  raw.tradingDays = [1.5, 'x', 19000];
  raw.breach = { rule: 'daily', at: 9e9, equity: 'x', line: 3 };
  raw.before = { account: { x: 'y'.repeat(4000001) } };
  raw.passedSaid = 'yes';
  const r = P.revive(raw);
  assert.equal(r.daysSeen.size, 4000);
  assert.ok(r.daysSeen.has(23999));
  assert.equal(r.left, 1000);
  assert.ok(!Object.keys(r).includes('left'));
  assert.deepEqual([...r.tradingDays], [19000]);
  assert.deepEqual(r.breach, { rule: 'daily', at: 0, equity: 0, line: 3 });
  assert.equal(r.before, null);
  assert.equal(r.beforeDropped, true);
  assert.equal('passedSaid' in r, false);
  for (const bad of [null, [], { initial: 5 }, { rules: {}, initial: 'x' }]) assert.equal(P.revive(bad), null);
  const last = P.start({ phases: [{}, {}] }, { balance: 100, at: t0 });
  last.before = null;
  const next = P.nextPhase(last, t0 + 60);
  assert.equal(next.phase, 1);
  assert.equal(next.before, null);
  assert.equal(P.nextPhase(next, t0 + 120), next);
});

test('days: the running dip, worst points, and runs kept apart', () => {
  const t = utc('2024-03-04T10:00:00');
  const plainDay = P.days([
    { closeTime: t + 60, profit: 300 }, { closeTime: t + 120, profit: -500 }, { closeTime: t + 180, profit: 100 },
  ], { dayOffsetMin: 0 });
  assert.deepEqual(plainDay, [{ key: Math.floor(t / DAY), run: 'live', net: -100, dip: -200, trades: 3, priced: false }]);
  const worst = new Map();
  const a = { openTime: t, closeTime: t + 60, profit: 300 };
  const b = { openTime: t + 120, closeTime: t + 600, profit: 50 };
  worst.set(a, 0).set(b, -400);
  const [w] = P.days([a, b], { dayOffsetMin: 0 }, (tr) => worst.get(tr));
  assert.ok(w.dip <= -100, String(w.dip));
  assert.equal(w.priced, true);
  const two = P.days([{ closeTime: t, profit: 1, session: 'run1' }, { closeTime: t + 5, profit: 2 }], { dayOffsetMin: 0 });
  assert.deepEqual(two.map((d) => d.run), ['live', 'srun1']);
});

test('odds: the generator, too few days, the same seed the same answer', () => {
  const g = P.generator(7);
  assert.deepEqual([g(), g(), g(), g(), g()].map((x) => x * 4294967296), [1892583, 470159879, 379238820, 1953314579, 2204595412]);
  const t = utc('2024-03-04T10:00:00');
  const trades = [0, 1].map((i) => ({ closeTime: t + i * DAY, profit: 1000 }));
  const rules = { ...RULES, phases: [{ target: 0.05, days: 0, minDays: 1 }] };
  assert.equal(P.odds(trades, rules, { balance: 10000 }), null);
  trades.push({ closeTime: t + 2 * DAY, profit: -100 });
  const o = P.odds(trades, rules, { balance: 10000, runs: 50, seed: 3 });
  assert.equal(o.runs, 50);
  assert.equal(o.from, 3);
  assert.deepEqual(Object.keys(o.why), ['pass', 'daily', 'maxloss', 'time', 'consistency']);
  assert.equal(Object.values(o.why).reduce((x, y) => x + y, 0), 50);
  assert.equal(o.pass, o.why.pass / 50);
  assert.ok(o.median > 0);
  assert.deepEqual(P.odds(trades, rules, { balance: 10000, runs: 50, seed: 3 }), o);
  const losing = [0, 1, 2].map((i) => ({ closeTime: t + i * DAY, profit: -100 }));
  const never = P.odds(losing, { ...rules, maxLoss: { percent: 0 }, dailyLoss: { percent: 0 } }, { balance: 10000, runs: 3 });
  assert.equal(never.why.time, 3, 'no limit deals up to 3650 days, then counts time');
});

test('the day a state keeps answering is the day dayOf gives, across the summer changes', () => {
  for (const [rule, offset] of [['eu', 120], ['us', -300], ['', 180]]) {
    const t0 = utc('2023-03-01T00:00:00');
    const s = P.start({ dayOffsetMin: offset, daySummer: rule }, { balance: 1000, at: t0 });
    const a = account(1000);
    const want = new Set([P.dayOf(t0, offset, rule)]);
    // Every 13 minutes through a year and a half, passing each change and day edge.
    for (let t = t0; t < t0 + 550 * DAY; t += 780) {
      P.bar(s, a, t);
      want.add(P.dayOf(t, offset, rule));
      assert.equal(s.daysSeen.size, want.size, `${rule} ${t}`);
    }
    assert.deepEqual([...s.daysSeen].sort(), [...want].sort());
  }
});

test('a walk whose watch takes calm minutes whole judges as the walk judged quote by quote', async () => {
  const sim = await import('../../web/sim.js');
  const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
  const t0 = utc('2024-03-28T00:00:00');  // across the European summer change and a weekend
  // A drift up (new peaks under a trailing line), a calm stretch, then a fall through the lines.
  const bars = [];
  let c = 110000, seed = 3;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let i = 0; i < 8000; i++) {
    const o = c;
    const drift = i < 3000 ? 2 : i < 6000 ? 0 : -6;
    c = o + drift + Math.round((rnd() - 0.5) * 30);
    bars.push({ t: t0 + i * 60, o, h: Math.max(o, c) + 5, l: Math.min(o, c) - 5, c, sp: 8, v: 1 });
  }
  const cases = [
    ['trailing overall line', { dailyLoss: { percent: 0.03 }, maxLoss: { percent: 0.04, trailing: true }, dayOffsetMin: 120, daySummer: 'eu', weekend: true }, 1],
    ['floating risk, no stops', { dailyLoss: { percent: 0.02 }, maxLoss: { percent: 0.1 }, floating: { percent: 0.5, mode: 'risk' }, weekend: true }, 0],
    ['floating loss, judged by quote', { dailyLoss: { percent: 0.02 }, maxLoss: { percent: 0.1 }, floating: { percent: 0.01, mode: 'loss' }, weekend: true }, 0],
  ];
  for (const [name, rules, longs] of cases) {
    const run = (whole) => {
      sim.resetTickets();
      const acc = new sim.Account(EURUSD, { balance: 100000, leverage: 500 });
      acc.quoteFrom(bars[0]);
      for (let k = 0; k < 4; k++) acc.market(k < 3 || longs ? 1 : -1, 1, 0, 0, 0);
      const s = P.start(rules, { balance: acc.balance, at: bars[0].t });
      let minutes = 0;
      acc.watch = (a, bid, ask, t) => P.quote(s, a, bid, ask, t);
      if (whole) acc.watch.minute = (a, t, lo, hi) => { const live = !s.breach, ok = P.calm(s, a, t, lo, hi); if (ok && live) minutes++; return ok; };
      for (let i = 1; i < bars.length; i++) acc.step(bars[i]);
      return { s: JSON.stringify(P.serialise(s)), minutes, breach: s.breach };
    };
    const each = run(false), whole = run(true);
    assert.equal(whole.s, each.s, name);
    assert.ok(each.breach, `${name}: the fall breaks a line`);
    assert.ok(whole.minutes > 100 || name.includes('by quote'), `${name}: ${whole.minutes} minutes taken whole`);
    if (name.includes('by quote')) assert.equal(whole.minutes, 0);
  }
});

test('across a step back behind a closed trade the judge reads the money the account shows', async () => {
  const sim = await import('../../web/sim.js');
  const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
  const t0 = utc('2024-06-11T10:00:00');
  const bar = (t, o, h, l, c) => ({ t, o, h, l, c, sp: 0, v: 1 });
  sim.resetTickets();
  const acc = new sim.Account(EURUSD);
  acc.quoteFrom(bar(t0, 110000, 110000, 110000, 110000));
  const s = P.start({ dailyLoss: { percent: 0.05 }, maxLoss: { percent: 0.1 } }, { balance: acc.balance, at: t0 });
  acc.watch = (a, bid, ask, t) => P.quote(s, a, bid, ask, t);
  acc.market(1, 1, 0, 300);  // target 30 pips: +300 on one lot
  acc.market(-1, 0.5);
  const path = [
    bar(t0 + 60, 110000, 110100, 109950, 110050),
    bar(t0 + 120, 110050, 110200, 110000, 110150),
    bar(t0 + 180, 110150, 110350, 110100, 110300),  // the long's target
    bar(t0 + 240, 110300, 110310, 110250, 110280),
  ];
  for (const b of path) { acc.step(b); P.bar(s, acc, b.t, acc.bid, acc.ask); }
  assert.equal(acc.balance, 10300);

  acc.quoteFrom(path[1]);  // back before the close: the long is open again, the short at -75
  const shown = acc.equity;
  assert.ok(Math.abs(shown - 10075) < 1e-9);
  const r = P.read(s, acc, acc.bid, acc.ask);
  assert.ok(Math.abs(r.equity - shown) < 1e-9, `read ${r.equity}, the account shows ${shown}`);
  assert.ok(Math.abs(r.profit - 0) < 1e-9, 'nothing is booked yet at this moment');
  assert.ok(Math.abs(r.maxLeft - (shown - 9000)) < 1e-9);

  // A new firm day opening at the stepped-back moment opens from the shown money too.
  const next = utc('2024-06-12T10:00:00');
  acc.quoteFrom(bar(next, 110150, 110150, 110150, 110150));
  const again = P.start({ dailyLoss: { percent: 0.05 } }, { balance: 10000, at: t0 });
  acc.quoteFrom(path[1]);
  P.quote(again, acc, acc.bid, acc.ask, next);
  assert.ok(Math.abs(again.dayStartBalance - acc.balanceNow) < 1e-9, `day opened with ${again.dayStartBalance}`);
  assert.ok(Math.abs(again.dayStartEquity - acc.equity) < 1e-9);
});
