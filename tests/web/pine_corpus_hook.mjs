// Loaded with --import while the page tests run: every import of web/pine.js gets a copy whose
// `convert` writes each script it is handed to $PINE_CORPUS_OUT, one JSON line each, and then
// converts it as usual. Used by pine_corpus.mjs to gather the scripts the tests hold.
import { register } from 'node:module';

const WRAP = `
import { appendFileSync } from 'node:fs';
import * as real from '@@PINE@@?real';
export * from '@@PINE@@?real';
export function convert(source, opts) {
  appendFileSync(process.env.PINE_CORPUS_OUT, JSON.stringify({ source, opts: opts || {} }) + '\\n');
  return real.convert(source, opts);
}`;

const HOOKS = `
const WRAP = ${JSON.stringify(WRAP)};
export async function resolve(specifier, context, next) {
  const r = await next(specifier, context);
  if (r.url.endsWith('/web/pine.js') && !String(context.parentURL || '').startsWith('data:'))
    return { url: 'data:text/javascript,' + encodeURIComponent(WRAP.replaceAll('@@PINE@@', r.url)), shortCircuit: true };
  return r;
}`;

if (process.env.PINE_CORPUS_OUT) register('data:text/javascript,' + encodeURIComponent(HOOKS));
