// Run in the page (page.evaluate(oneClosed)): a trade opened and closed three days into the chart's
// history, answering the account's record and its closed row as most are: the row's path and level
// history left out, which a long run's rows seldom keep. Benchmarks and tests make their long
// accounts and saved runs from copies of that row.
export async function oneClosed() {
  const { S, clock, trading } = window.APP;
  await clock.seek(S.inst.first + 3 * 86400);
  const a = S.acc.market(1, 0.1);
  await clock.stepCandle();
  trading.closeOne(a.ticket);
  const saved = S.acc.serialise();
  const one = Object.fromEntries(Object.entries(saved.closed[0]).filter(([, v]) => v === null || typeof v !== 'object'));
  return { saved, one };
}
