// The inline scan panel floats over the idle player's screen in a narrow portrait window, where
// the list would otherwise push it out of sight; everywhere else it sits above the list.

export const FLOATING_QUERY = '(max-width: 650px) and (orientation: portrait)';

export interface FloatingInput {
  narrowPortrait: boolean;
  panelShown: boolean;
  playerIdle: boolean;
  compactContent: boolean;
  fullscreen: boolean;
  guideOpen: boolean;
  screenVisible: boolean;
}

export function floats(input: FloatingInput): boolean {
  return input.narrowPortrait && input.panelShown && input.playerIdle && !input.compactContent && !input.fullscreen &&
    !input.guideOpen && input.screenVisible;
}

export interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** 8 pixels inside the screen, in the coordinates of the panel's offset parent (scroll included). */
export function floatingBox(screen: Box, parent: Box, parentScroll: { top: number; left: number }): Box {
  return {
    top: screen.top - parent.top + parentScroll.top + 8,
    left: screen.left - parent.left + parentScroll.left + 8,
    width: Math.max(0, screen.width - 16),
    height: Math.max(0, screen.height - 16),
  };
}

export function attachFloatingScanPanel(app: HTMLElement, panel: HTMLElement, screen: HTMLElement, watchPage: HTMLElement): () => void {
  const query = window.matchMedia(FLOATING_QUERY);
  const place = () => {
    const rect = screen.getBoundingClientRect();
    const on = floats({
      narrowPortrait: query.matches,
      panelShown: !panel.hidden,
      playerIdle: watchPage.hasAttribute('data-player-idle') || app.dataset['playerIdle'] === 'true',
      compactContent: app.classList.contains('compact-content'),
      fullscreen: app.classList.contains('viewing-fullscreen'),
      guideOpen: app.dataset['guidePanel'] === 'open',
      screenVisible: screen.getClientRects().length > 0 && rect.width > 0 && rect.height > 0,
    });
    if (!on) {
      if (panel.dataset['floating'] === 'true') {
        delete panel.dataset['floating'];
        for (const property of ['top', 'left', 'max-width', 'max-height']) panel.style.removeProperty(property);
      }
      return;
    }
    // Floating first, so that the offset parent is the one the absolute placement uses.
    panel.dataset['floating'] = 'true';
    const parent = (panel.offsetParent as HTMLElement | null) ?? document.body;
    const box = floatingBox(rect, parent.getBoundingClientRect(), { top: parent.scrollTop, left: parent.scrollLeft });
    panel.style.top = `${box.top}px`;
    panel.style.left = `${box.left}px`;
    panel.style.maxWidth = `${box.width}px`;
    panel.style.maxHeight = `${box.height}px`;
  };
  let frame = 0;
  const schedule = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      place();
    });
  };
  const resize = new ResizeObserver(schedule);
  resize.observe(screen);
  resize.observe(app);
  const attributes = new MutationObserver(schedule);
  attributes.observe(panel, { attributes: true, attributeFilter: ['hidden'] });
  attributes.observe(app, { attributes: true, attributeFilter: ['class', 'data-player-idle', 'data-guide-panel'] });
  attributes.observe(watchPage, { attributes: true, attributeFilter: ['data-player-idle'] });
  query.addEventListener('change', schedule);
  schedule();
  return () => {
    cancelAnimationFrame(frame);
    resize.disconnect();
    attributes.disconnect();
    query.removeEventListener('change', schedule);
    delete panel.dataset['floating'];
  };
}
