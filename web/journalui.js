// The journal's page side as this version has it: no journal, so a trade's picture is never
// taken and the journal's controls answer that the feature is not in this version.
import { notYet, answerNotYet } from './windows.js';

answerNotYet('btnJournal');

// Keeps a picture of the chart at a trade's entry or exit; there is no journal to keep it in.
export function takeShot(position, which) { void position; void which; }
// Stops the picture show of the pictures window; there is none running.
export function shotStop() {}
// The journal's setup window, from the settings and the first start.
export function journalSetup(force) { void force; notYet(); }
// Watch a closed trade again from a history row.
export function watchAgain(n) { void n; notYet(); }
export function replayTrade(position) { void position; notYet(); }
// Makes room in page storage by removing up to `most` kept picture thumbnails whose pictures are on
// disk; answers how many went. There are none in this version.
export function shedShotThumbs(most) { void most; return 0; }
