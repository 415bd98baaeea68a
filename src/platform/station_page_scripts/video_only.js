// Makes the site's video fill the station page. The pick is held while it stays in the document;
// a watcher checks again (at most every 400 ms) as the site changes, and every inline style this
// touches is recorded first so that the page mode restores it exactly.
(() => {
  const state = window.__zorvState || (window.__zorvState = { touched: [], sheets: [], guard: null, pick: null, timer: 0 });
  const root = document.documentElement;
  const ANCESTOR = 'transform:none!important;translate:none!important;scale:none!important;rotate:none!important;'
    + 'filter:none!important;backdrop-filter:none!important;perspective:none!important;contain:none!important;'
    + 'container-type:normal!important;content-visibility:visible!important;will-change:auto!important;'
    + 'z-index:auto!important;isolation:auto!important;transition:none!important;';
  const player = (shape) => 'position:fixed!important;inset:0!important;top:0!important;left:0!important;'
    + 'right:0!important;bottom:0!important;'
    + (shape
      ? `width:min(100vw, calc(100vh * ${shape}))!important;height:min(100vh, calc(100vw / ${shape}))!important;margin:auto!important;`
      : 'width:100vw!important;height:100vh!important;margin:0!important;')
    + 'max-width:none!important;max-height:none!important;padding:0!important;transform:none!important;'
    + 'z-index:2147483647!important;background:black!important;object-fit:contain!important;';
  const HEIGHTS = { highres: 4320, hd2160: 2160, hd1440: 1440, hd1080: 1080, hd720: 720, large: 480, medium: 360 };
  const PLAYER_SOURCE = /youtube|vimeo|jwplayer|jwpcdn|brightcove|twitch|dailymotion|livestream|player|video|stream/i;

  const touch = (element) => {
    if (!state.touched.some((entry) => entry.element === element)) {
      state.touched.push({ element, style: element.getAttribute('style') });
    }
  };
  const restore = () => {
    for (const { element, style } of state.touched) {
      // Set first, then removed: an inline style changed through the style object may not be
      // written back to the attribute yet, and removing it alone could leave style="".
      element.setAttribute('style', style ?? '');
      if (style === null) element.removeAttribute('style');
      element.removeAttribute('data-zorv-player');
      element.removeAttribute('data-zorv-anc');
    }
    state.touched = [];
    for (const sheet of state.sheets) sheet.remove();
    state.sheets = [];
    if (state.guard) state.guard.disconnect();
    state.guard = null;
    state.pick = null;
    const backdrop = document.getElementById('zorv-backdrop');
    if (backdrop) backdrop.remove();
  };

  const quality = () => {
    try {
      const youtube = document.getElementById('movie_player');
      if (!youtube || typeof youtube.setPlaybackQualityRange !== 'function') return;
      const screenHeight = Math.round(screen.height * (window.devicePixelRatio || 1));
      const levels = youtube.getAvailableQualityLevels() || [];
      const level = levels.find((name) => Object.hasOwn(HEIGHTS, name) && HEIGHTS[name] <= screenHeight);
      if (level && level !== youtube.getPlaybackQuality()) youtube.setPlaybackQualityRange(level, level);
    } catch (error) { /* the site's player */ }
  };

  const candidates = (node, found) => {
    for (const element of node.querySelectorAll('video, iframe')) {
      const box = element.getBoundingClientRect();
      if (box.width >= 160 && box.height >= 90) found.push(element);
    }
    for (const element of node.querySelectorAll('*')) if (element.shadowRoot) candidates(element.shadowRoot, found);
    return found;
  };
  const area = (element) => {
    const box = element.getBoundingClientRect();
    return box.width * box.height;
  };
  const largest = (list) => list.reduce((best, element) => (best === null || area(element) > area(best) ? element : best), null);
  const looksLikePlayer = (frame) => frame.hasAttribute('allowfullscreen')
    || /fullscreen|autoplay|encrypted-media/i.test(frame.getAttribute('allow') || '')
    || PLAYER_SOURCE.test(frame.getAttribute('src') || '');
  const choose = () => {
    const found = candidates(document, []);
    const videos = found.filter((element) => element.tagName === 'VIDEO');
    const frames = found.filter((element) => element.tagName === 'IFRAME');
    const playing = largest(videos.filter((video) => !video.paused && video.readyState > 2));
    if (playing) return playing;
    const reported = frames.filter((frame) => frame.dataset.zorvPlaying)
      .reduce((best, frame) => (best === null || Number(frame.dataset.zorvPlaying) > Number(best.dataset.zorvPlaying) ? frame : best), null);
    return reported || largest(videos) || largest(frames.filter(looksLikePlayer));
  };
  const parentOf = (element) => element.parentElement
    || (element.parentNode instanceof ShadowRoot ? element.parentNode.host : null);

  const apply = (pick) => {
    let shape = 0;
    if (pick.tagName === 'IFRAME') {
      const box = pick.getBoundingClientRect();
      const ratio = box.width / box.height;
      shape = Math.min(2.4, Math.max(1, Number.isFinite(ratio) && ratio !== 0 ? ratio : 16 / 9));
    }
    restore();
    const roots = new Set();
    for (let element = parentOf(pick); element && element !== root; element = parentOf(element)) {
      touch(element);
      element.style.cssText += ANCESTOR;
      element.setAttribute('data-zorv-anc', '');
      roots.add(element.getRootNode());
    }
    touch(pick);
    pick.style.cssText += player(shape);
    pick.setAttribute('data-zorv-player', '');
    roots.add(pick.getRootNode());
    for (const node of roots) {
      const sheet = document.createElement('style');
      sheet.textContent = `[data-zorv-player]{${player(shape)}}[data-zorv-anc]{${ANCESTOR}}`;
      (node === document ? root : node).appendChild(sheet);
      state.sheets.push(sheet);
    }
    state.guard = new MutationObserver(() => {
      if (pick.isConnected && !pick.hasAttribute('data-zorv-player')) pick.setAttribute('data-zorv-player', '');
    });
    state.guard.observe(pick, { attributes: true, attributeFilter: ['data-zorv-player'] });
    const backdrop = document.createElement('div');
    backdrop.id = 'zorv-backdrop';
    backdrop.style.cssText = 'position:fixed!important;inset:0!important;z-index:2147483646!important;background:black!important;';
    root.appendChild(backdrop);
    touch(root);
    root.style.setProperty('overflow', 'hidden', 'important');
    state.pick = pick;
  };

  const check = () => {
    if (!window.__zorvVideo) return;
    quality();
    if (state.pick && state.pick.isConnected) return;
    const pick = choose();
    if (pick) apply(pick);
  };

  window.__zorvVideo = true;
  window.__zorvRestore = restore;
  state.check = check;
  check();
  if (!window.__zorvWatch) {
    window.__zorvWatch = new MutationObserver(() => {
      if (state.timer) return;
      state.timer = setTimeout(() => {
        state.timer = 0;
        state.check();
      }, 400);
    });
    window.__zorvWatch.observe(root, { childList: true, subtree: true });
  }
})();
