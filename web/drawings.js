// Stand-in for the drawing set until the chart issue lands: it keeps a list and nothing more.
export class Drawings {
  constructor() {
    this.items = [];
    this.pending = null;
    this.selected = null;
    this.tool = 'cursor';
    this.locked = false;
    this.hidden = false;
    this.onSelected = null;
  }
  begin(tool) { this.tool = tool; this.pending = null; }
  click() { return this.tool !== 'cursor'; }
  hover() {}
  finish() { this.pending = null; this.tool = 'cursor'; }
  cancel() { this.pending = null; this.tool = 'cursor'; }
  remove(d) { this.items = this.items.filter((x) => x !== d); }
  removeSelected() { if (this.selected) this.remove(this.selected); this.selected = null; }
  clear() { this.items = []; this.pending = null; this.selected = null; }
  select(d) { if (this.selected !== d) { this.selected = d; if (this.onSelected) this.onSelected(d); } }
  restyle() {}
  setLocked(on) { this.locked = !!on; if (on) this.select(null); }
  setHidden(on) { this.hidden = !!on; if (on) this.select(null); }
  hit() { return null; }
  serialise() { return this.items.map((d) => JSON.parse(JSON.stringify(d))); }
  restore(list) { this.items = Array.isArray(list) ? list.map((d) => JSON.parse(JSON.stringify(d))) : []; return 0; }
  static restore(drawings, list) { return drawings.restore(list); }
}
