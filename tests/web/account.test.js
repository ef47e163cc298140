// The account module's sentence rules in both languages, the profile pattern, the alert start
// parameter, and an answer asked before a later drawing never drawn over it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { setLanguage } from '../../web/i18n.js';
import * as account from '../../web/account.js';
import { S } from '../../web/state.js';
import { geoSvg, hash, mix, resolve, PICTURE } from '../../web/avatar.js';
import { startFor, canAlert, BOT } from '../../web/alerts.js';
import { BUILT_IN } from '../../web/support.js';

const refusal = (status, body) => Object.assign(new Error(status + ' ' + JSON.stringify(body)), { answered: true });

test('the server\'s shaped sentences are filled into their translation, and stay whole in English', () => {
  const cases = [
    ['Too many attempts. Try again in 15 minute(s).', 'Too many attempts. Try again in 15 minute(s).', 'تلاش‌ها زیاد شد. ۱۵ دقیقه‌ی دیگه دوباره امتحان کن.'],
    ['Google refused the sign-in (access_denied).', 'Google refused the sign-in (access_denied).', 'گوگل ورود رو نپذیرفت (access_denied).'],
    ["There is no account called 'sara'.", "There is no account called 'sara'.", 'حسابی به اسم sara نداریم.'],
    ['There is no account called sara.', 'There is no account called sara.', 'حسابی به اسم sara نداریم.'],
    ['Wrong username or password.', 'Wrong username or password.', 'نام کاربری یا رمز عبور اشتباهه.'],
    ['A sentence with no translation.', 'A sentence with no translation.', 'A sentence with no translation.'],
    ['<html><body>Bad gateway</body></html>', account.NOT_A_SENTENCE, 'انجام نشد. اتصالت رو چک کن و دوباره امتحان کن.'],
    ['x'.repeat(301), account.NOT_A_SENTENCE, 'انجام نشد. اتصالت رو چک کن و دوباره امتحان کن.'],
    ['a < b is fine', 'a < b is fine', 'a < b is fine'],
  ];
  try {
    for (const [said, en, fa] of cases) {
      setLanguage('en');
      assert.equal(account.serverPhrase(refusal(400, { error: said })), en, said);
      setLanguage('fa');
      assert.equal(account.serverPhrase(refusal(400, { error: said })), fa, said);
    }
  } finally {
    setLanguage('en');
  }
});

test('what a refusal said: the error, else the problem, else the text itself', () => {
  const cases = [
    ['400 {"error": "Nope."}', 'Nope.'],
    ['200 {"problem": "Why."}', 'Why.'],
    ['400 {"error": "", "problem": "P"}', 'P'],
    ['400 {"other": 1}', '400 {"other": 1}'],
    ['400 {broken', '400 {broken'],
    ['4000 {"error": "x"}', '4000 {"error": "x"}'],
    ['plain words', 'plain words'],
    ['  401 {"error": "Over."}  ', 'Over.'],
  ];
  for (const [raw, said] of cases) assert.equal(account.whatItSaid(raw), said, raw);
});

test('technical texts give way to the fallback, and so does untranslated English in Persian', () => {
  const technical = ['', 'x'.repeat(161), 'a <b>', 'got {x}', 'TypeError: x', 'Traceback (most recent call last)',
    'HTTP 502 from upstream', 'HTTP502', '500 Internal', 'ValueError happened'];
  for (const s of technical) assert.equal(account.looksTechnical(s), true, s);
  for (const s of ['Wrong username or password.', 'The server refused 3 times.', 'An Error is named here, plainly']) {
    assert.equal(account.looksTechnical(s), false, s);
  }
  const fallback = 'Signing out has to reach us, so it needs a connection. You are still signed in, and your runs, drawings and history are untouched.';
  assert.equal(account.saidOrElse(refusal(400, { error: 'Busy, try later.' }), fallback), 'Busy, try later.');
  assert.equal(account.saidOrElse(new Error('TypeError: failed to fetch'), fallback), fallback);
  setLanguage('fa');
  try {
    assert.match(account.saidOrElse(refusal(400, { error: 'Busy, try later.' }), fallback), /^خروج باید/);
    assert.equal(account.saidOrElse(refusal(400, { error: 'Wrong username or password.' }), fallback), 'نام کاربری یا رمز عبور اشتباهه.');
  } finally {
    setLanguage('en');
  }
  assert.equal(account.serverSaid(refusal(400, { error: 'a "b" & c' })), 'a &quot;b&quot; &amp; c');
});

test('the name\'s pattern is fixed for one seed and differs for a one-letter change', () => {
  assert.equal(hash('alice'), 92903040);
  // Worked out by hand from the rule (checked with a Python transcription of it).
  assert.equal(geoSvg('alice'), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" aria-hidden="true"><defs><linearGradient id="avg1jb8g0" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#ff7a5c"/><stop offset="1" stop-color="#ffc14d"/></linearGradient></defs><rect width="32" height="32" fill="url(#avg1jb8g0)"/><g transform="rotate(0 16 16)"><circle cx="24" cy="16" r="11" fill="#25d9b8" opacity=".62"/><circle cx="21.6" cy="18.2" r="11" fill="#fff" opacity=".26"/><circle cx="21" cy="16.1" r="13" fill="#a9823a" opacity=".3"/></g></svg>');
  assert.notEqual(geoSvg('alicf'), geoSvg('alice'));
  assert.equal(mix('#fff', '#000', 0.5), '#808080');
  assert.deepEqual(resolve('night:owl', 'x').mark.id, 'owl');
  assert.deepEqual(resolve('owl', 'x').mark.id, 'owl');
  assert.deepEqual(resolve('mbti:XXXX', 'sam'), { kind: 'geo', seed: 'sam' });
  assert.deepEqual(resolve('night:dragon', 'sam'), { kind: 'geo', seed: 'sam' });
  assert.ok(PICTURE.test('img:data:image/webp;base64,UklGRg=='));
  for (const bad of ['img:data:image/svg+xml;base64,PHN2Zz4=', 'img:javascript:alert(1)', 'img:data:image/png;base64,AA")x']) {
    assert.ok(!PICTURE.test(bad), bad);
  }
});

test('the alert start parameter names the market and, when given, the price', () => {
  const cases = [
    ['EURUSD', 1.085, 5, 'alert_EURUSD_1p085'], ['XAUUSD', 1950, 2, 'alert_XAUUSD_1950'], ['eurusd', null, 5, 'alert_EURUSD'],
    ['EURUSD', 0, 5, 'alert_EURUSD'], ['EURUSD', -1, 5, 'alert_EURUSD'], ['EURUSD', NaN, 5, 'alert_EURUSD'],
    ['BTCUSD', 12345678901, 0, 'alert_BTCUSD'], ['EURUSD', 1.123456789, 12, 'alert_EURUSD_1p12345679'],
    ['EURUSD', 1.7, -3, 'alert_EURUSD_2'], ['EURXYZ', 1.1, 5, ''], [null, 1, 5, ''], ['constructor', 1, 5, ''],
  ];
  for (const [sym, value, digits, start] of cases) assert.equal(startFor(sym, value, digits), start, `${sym} ${value} ${digits}`);
  assert.ok(canAlert('us500'));
  assert.equal(BOT, '@' + BUILT_IN);
});

test('an answer asked before a later drawing is dropped', async () => {
  account._resetForTests();
  const answers = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = () => new Promise((resolve) => answers.push(resolve));
  const reply = (body) => ({ ok: true, status: 200, text: async () => JSON.stringify(body), json: async () => body });
  try {
    S.account = undefined;
    const refresh = account.refreshAccount();
    const mine = { signed_in: true, home: 'h', account: { id: 2, username: 'new' } };
    account.drawAccount(mine);
    answers.shift()(reply({ signed_in: false, home: 'h' }));
    await refresh;
    assert.equal(S.account, mine);

    // Without a drawing between, the answer is drawn.
    const again = account.refreshAccount();
    answers.shift()(reply({ signed_in: false, home: 'h', problem: 'Over.' }));
    await again;
    assert.equal(S.account.signed_in, false);

    // A waiting answer of another kind never draws anything.
    account.drawAccount({ waiting: true });
    assert.equal(S.account.signed_in, false);
  } finally {
    globalThis.fetch = realFetch;
    S.account = undefined;
  }
});

test('a background look redraws only when the session ended, and at most once in five seconds', async () => {
  account._resetForTests();
  const realFetch = globalThis.fetch;
  let answer = null;
  let asked = 0;
  globalThis.fetch = async () => { asked++; return { ok: true, status: 200, text: async () => JSON.stringify(answer) }; };
  try {
    const shown = { signed_in: true, home: 'h', account: { id: 1, username: 'a' } };
    account.drawAccount(shown);
    answer = { signed_in: true, home: 'h', account: { id: 1, username: 'a', created: 5 } };
    await account.lookAtTheAccount(100000);
    assert.equal(S.account.account.created, 5, 'a fresh signed-in answer is kept without a drawing');
    answer = { signed_in: false, home: 'h', problem: 'Over.' };
    await account.lookAtTheAccount(100000 + account.LOOK_AT_MOST - 1);
    assert.equal(asked, 1, 'not asked again within five seconds');
    await account.lookAtTheAccount(100000 + account.LOOK_AT_MOST);
    assert.equal(asked, 2);
    assert.equal(S.account.signed_in, false, 'the ended session is drawn');
  } finally {
    globalThis.fetch = realFetch;
    S.account = undefined;
  }
});
