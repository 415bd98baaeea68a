// Carries play/pause and mute from the core to the videos of every frame. Only messages with the
// page's token count: the site itself cannot forge the core's remote.
(() => {
  if (window.__zorvAgent) return;
  window.__zorvAgent = true;
  const videos = (root, found) => {
    for (const video of root.querySelectorAll('video')) found.push(video);
    for (const element of root.querySelectorAll('*')) if (element.shadowRoot) videos(element.shadowRoot, found);
    return found;
  };
  const apply = (command) => {
    const shown = videos(document, []).filter((video) => video.clientWidth * video.clientHeight > 0 && video.readyState > 0);
    for (const video of shown) {
      if (command === 'mute') {
        video.muted = !video.muted;
      } else if (command === 'play') {
        if (video.paused) {
          const started = video.play();
          if (started && typeof started.catch === 'function') started.catch(() => {});
        } else {
          video.pause();
        }
      }
    }
  };
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    if (data.zorvRemote === '__ZORV_TOKEN__') {
      apply(data.cmd);
      for (let i = 0; i < window.frames.length; i += 1) {
        try { window.frames[i].postMessage(data, '*'); } catch (error) { /* a frame gone meanwhile */ }
      }
    } else if (data.zorvPlaying === '__ZORV_TOKEN__') {
      for (const frame of document.querySelectorAll('iframe')) {
        if (frame.contentWindow === event.source) frame.dataset.zorvPlaying = String(Date.now());
      }
      if (window.parent !== window) window.parent.postMessage(data, '*');
    }
  });
  if (window.top !== window) {
    document.addEventListener('playing', () => {
      try { window.parent.postMessage({ zorvPlaying: '__ZORV_TOKEN__' }, '*'); } catch (error) { /* detached */ }
    }, true);
  }
})();
