// The main window's own Full screen control is the only way to full screen.
(() => {
  const refuse = function () {
    return Promise.reject(new TypeError("Use Zorv's Full screen button."));
  };
  const replace = (target, name) => {
    try { Object.defineProperty(target, name, { value: refuse, configurable: true, writable: true }); } catch (error) { /* sealed */ }
  };
  for (const proto of [Element.prototype, HTMLElement.prototype]) {
    for (const name of ['requestFullscreen', 'webkitRequestFullscreen', 'webkitRequestFullScreen']) replace(proto, name);
  }
  for (const name of ['webkitEnterFullscreen', 'webkitEnterFullScreen']) replace(HTMLVideoElement.prototype, name);
  for (const name of ['fullscreenEnabled', 'webkitFullscreenEnabled']) {
    try { Object.defineProperty(Document.prototype, name, { get: () => false, configurable: true }); } catch (error) { /* sealed */ }
  }
})();
