// The VPN indicator: a small shield over the brand word mark that says whether the core sees a
// VPN connection. It asks at start, every 15 seconds while the page is visible, when the page
// comes back and when the network goes on- or offline; an answer overtaken by a newer request is
// dropped.
import { callNative, shellBridge, type Invoke } from '../native/bridge';
import { readVpnStatus, type VpnStatus } from '../native/commands';

export { readVpnStatus, type VpnStatus };

const POLL_MS = 15_000;

export type VpnState = 'connected' | 'off' | 'error';

/** Checks the core's reply: `connected`, and an optional non-blank name of at most 64 characters. */
export function vpnLabel(state: VpnState, name?: string): string {
  if (state === 'connected') return name ? `VPN connected · ${name}` : 'VPN connected';
  return state === 'off' ? 'No VPN connected' : 'VPN status could not be checked';
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  size: number;
  width: number;
  hidden: boolean;
}

/** Where the icon's centre goes, relative to the word mark and the first top-bar button. */
export function placeVpnIcon(mark: Box | null, button: Box | null): Placement {
  if (!mark || !button || mark.width <= 0 || mark.height <= 0 || button.width <= 0 || button.height <= 0) {
    return { left: 0, top: 0, size: 0, width: 0, hidden: true };
  }
  const size = Math.min(20, Math.max(13, Math.round(mark.height * 0.37)));
  const width = (size * 28) / 32;
  // Never over the word's own letters: where the top bar has no room beside them the icon hides.
  const left = Math.max(
    (mark.left + mark.width * 0.751 + button.left) / 2,
    mark.left + mark.width * 0.78 + width / 2 + 2,
    mark.left + mark.width + width / 2 + 2,
  );
  const top = mark.top + mark.height * 0.8;
  const hidden = left + width / 2 >= button.left - 4 || button.top >= mark.top + mark.height;
  return { left, top, size, width, hidden };
}

export interface VpnIndicatorOptions {
  topbar: HTMLElement;
  mark: HTMLElement;
  /** The first visible button of the top bar. */
  firstButton: () => HTMLElement | null;
  send?: Invoke;
  interval?: number;
}

function box(element: HTMLElement | null): Box | null {
  if (!element || element.hidden || element.getClientRects().length === 0) return null;
  const rect = element.getBoundingClientRect();
  return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
}

const SVG = 'http://www.w3.org/2000/svg';

function shield(): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 28 32');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', 'M14 1 L26 6 V15 C26 23 21 28.5 14 31 C7 28.5 2 23 2 15 V6 Z');
  const mark = document.createElementNS(SVG, 'path');
  mark.setAttribute('class', 'vpn-mark');
  mark.setAttribute('d', 'M9 16 L13 20 L20 11');
  svg.append(path, mark);
  return svg;
}

/** Attaches the indicator to the top bar; returns its remover. */
export function attachVpnIndicator(options: VpnIndicatorOptions): () => void {
  const bridge = { invoke: options.send ?? shellBridge.invoke };
  const icon = document.createElement('span');
  icon.id = 'vpn-status';
  icon.setAttribute('role', 'img');
  icon.hidden = true;
  icon.append(shield());
  options.topbar.append(icon);
  let known = false;
  let request = 0;
  let removed = false;

  const place = () => {
    const placement = placeVpnIcon(box(options.mark), box(options.firstButton()));
    icon.style.left = `${placement.left}px`;
    icon.style.top = `${placement.top}px`;
    icon.style.width = `${placement.width}px`;
    icon.style.height = `${placement.size}px`;
    icon.hidden = !known || placement.hidden;
  };
  const show = (state: VpnState, name?: string) => {
    known = true;
    icon.dataset['state'] = state;
    const label = vpnLabel(state, name);
    icon.setAttribute('aria-label', label);
    icon.title = label;
    place();
  };
  const check = async () => {
    if (removed || document.visibilityState === 'hidden') return;
    const mine = ++request;
    try {
      const status = await callNative(bridge, 'vpn_status');
      if (mine === request && !removed) show(status.connected ? 'connected' : 'off', status.name);
    } catch {
      if (mine === request && !removed) show('error');
    }
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible') void check();
  };
  const onNetwork = () => void check();
  const timer = window.setInterval(() => void check(), options.interval ?? POLL_MS);
  const resize = new ResizeObserver(place);
  resize.observe(options.topbar);
  window.addEventListener('resize', place);
  document.addEventListener('visibilitychange', onVisible);
  window.addEventListener('online', onNetwork);
  window.addEventListener('offline', onNetwork);
  void check();
  return () => {
    removed = true;
    window.clearInterval(timer);
    resize.disconnect();
    window.removeEventListener('resize', place);
    document.removeEventListener('visibilitychange', onVisible);
    window.removeEventListener('online', onNetwork);
    window.removeEventListener('offline', onNetwork);
    icon.remove();
  };
}
