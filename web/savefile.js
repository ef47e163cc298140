// A file the page made, saved where the person can find it, and the sentence that says where. In a
// browser the browser downloads it (its own downloads list shows it); the native window's web view
// keeps no downloads, so there the program writes it into the Downloads folder and answers the
// path. Callers show `said` wherever their own "saved" line goes.
import { api } from './data.js';
import { tf, language } from './i18n.js';

const LRI = '\u2066', PDI = '\u2069';

const inNativeWindow = () => !!globalThis.document && document.documentElement.classList.contains('native');

function download(name, blob) {
  const a = document.createElement('a');
  const url = URL.createObjectURL(blob);
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Answers {where, name, said}: `where` the full path in the native window, null in a browser.
// Rejects with the program's sentence when the file could not be written.
export async function saveFile(name, text, type = 'text/html') {
  if (inNativeWindow()) {
    const got = await api.saveFile(name, String(text));
    const where = String(got && got.where || '');
    return { where, name, said: tf('Saved in {where}.', { where: LRI + where + PDI }) };
  }
  download(name, new Blob([String(text)], { type }));
  return { where: null, name, said: tf('Saved to your browser\'s downloads as {name}.', { name: LRI + name + PDI }) };
}

// A picture drawn on a canvas, the same way: in the native window the program keeps it in the
// pictures folder under its own name for `kind`; in a browser it downloads as `name`.
export async function savePicture(kind, canvas, name) {
  if (inNativeWindow()) {
    const got = await api.saveCard(kind, language(), canvas.toDataURL('image/png'));
    const where = String(got && got.path || '');
    return { where, name, said: tf('Saved in {where}.', { where: LRI + where + PDI }) };
  }
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error('The card could not be drawn');
  download(name, blob);
  return { where: null, name, said: tf('Saved to your browser\'s downloads as {name}.', { name: LRI + name + PDI }) };
}
