// The shared forex seed with a coin cash market and its perpetual beside it (funding stamps every
// eight hours), for the account pane and the crypto ticket.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { seed, INSTRUMENTS } from './seed.mjs';

export const FUNDING_RATE = 0.0001;

export function seedWithCoins(dataDir) {
  INSTRUMENTS.push({ symbol: 'BTCUSD', name: 'Bitcoin', group: 'crypto', point: 0.01, digits: 2, base: 6500000 },
    { symbol: 'BTCUSD.P', name: 'Bitcoin perpetual', group: 'crypto', point: 0.01, digits: 2, base: 6500000 });
  try { seed(dataDir); } finally { INSTRUMENTS.splice(-2, 2); }
  const rows = [];
  for (let t = Date.parse('2024-03-07T00:00Z') / 1000; t < Date.parse('2024-04-10T00:00Z') / 1000; t += 8 * 3600) rows.push(t);
  const buf = Buffer.alloc(rows.length * 12);
  rows.forEach((t, i) => { buf.writeUInt32LE(t, i * 12); buf.writeDoubleLE(FUNDING_RATE, i * 12 + 4); });
  writeFileSync(join(dataDir, 'BTCUSD.P', 'funding.bin'), buf);
}
