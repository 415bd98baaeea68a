// A viewer, not a browser: no context menu, no save, print, open or view source.
(() => {
  const stop = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  window.addEventListener('contextmenu', stop, true);
  window.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && /^[spou]$/i.test(event.key)) stop(event);
  }, true);
})();
