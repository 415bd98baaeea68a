// Back to the normal page: undoes the video-only mode exactly and stops watching the document.
(() => {
  window.__zorvVideo = false;
  if (window.__zorvWatch) {
    window.__zorvWatch.disconnect();
    window.__zorvWatch = undefined;
  }
  if (typeof window.__zorvRestore === 'function') window.__zorvRestore();
  try {
    const player = document.getElementById('movie_player');
    if (player && typeof player.setPlaybackQualityRange === 'function') player.setPlaybackQualityRange('auto', 'auto');
  } catch (error) { /* the site's player */ }
})();
