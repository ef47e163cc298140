// The strategy lab and the prop challenge as this version has them: their buttons answer that the
// feature is not in this version, and no prop challenge is ever running.
import { answerNotYet } from './windows.js';

answerNotYet('btnLab', 'btnProp');
