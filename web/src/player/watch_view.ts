// Brings the player into view once something starts: the phone layout's "Watch" button when it
// shows, else the compact view's "watch" pane when the panes take turns.
export function showWatchView(): void {
  const phoneWatch = document.getElementById('phone-watch-button');
  if (phoneWatch && phoneWatch.offsetParent !== null) {
    if (document.getElementById('app')?.dataset['phoneView'] !== 'watch') phoneWatch.click();
    return;
  }
  const compact = document.getElementById('compact-view') as HTMLSelectElement | null;
  if (compact && compact.offsetParent !== null && compact.value !== 'watch') {
    compact.value = 'watch';
    compact.dispatchEvent(new Event('change'));
  }
}
