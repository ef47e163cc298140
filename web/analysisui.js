// The trade analysis window as this version has it: its button answers that the feature is not in
// this version.
import { answerNotYet } from './windows.js';

answerNotYet('btnAnalysis');
