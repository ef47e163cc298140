// The chart's right-click menu and its full-screen switch.
export function toggleFull() {
  document.body.classList.toggle('chart-full');
}
