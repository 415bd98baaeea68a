// Row artwork: a verified logo in place of the monogram, and the set of rows actually on screen
// that the logo cache may ask the core about.

import type { ChannelRow } from './catalog_query';
import type { LogoRow } from './logo_cache';

export interface RowLogos {
  get(row: LogoRow): string | null;
  visible(rows: readonly LogoRow[]): void;
  rejected(row: LogoRow): void;
}

/** Puts the cached logo into the artwork; a logo that fails to draw gives the monogram back. */
export function showLogo(art: HTMLElement, row: ChannelRow, logos: RowLogos, redraw: () => void): void {
  const url = logos.get(row);
  if (url === null) return;
  const letters = art.textContent ?? '';
  const image = document.createElement('img');
  image.className = 'channel-logo-image';
  image.alt = '';
  image.decoding = 'async';
  let failed = false;
  const fail = (): void => {
    if (failed) return;
    failed = true;
    logos.rejected(row);
    image.remove();
    art.textContent = letters;
    delete art.dataset['artwork'];
    redraw();
  };
  image.addEventListener('error', fail, { once: true });
  image.src = url;
  art.dataset['artwork'] = 'logo';
  art.replaceChildren(image);
}

function intersects(a: DOMRect, b: { top: number; bottom: number; left: number; right: number }): boolean {
  return a.bottom > b.top && a.top < b.bottom && a.right > b.left && a.left < b.right;
}

/** Rows whose elements meet both the list's box and the window; none while the list is not laid out. */
export function visibleLogoRows(
  list: HTMLElement, rows: HTMLElement, rowAt: (index: number) => ChannelRow | undefined,
): LogoRow[] {
  const box = list.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return [];
  const viewport = { top: 0, left: 0, bottom: globalThis.innerHeight, right: globalThis.innerWidth };
  const found: LogoRow[] = [];
  for (const element of rows.children) {
    if (!(element instanceof HTMLElement) || !element.classList.contains('channel-row')) continue;
    const rect = element.getBoundingClientRect();
    if (!intersects(rect, box) || !intersects(rect, viewport)) continue;
    const row = rowAt(Number(element.dataset['index']));
    if (row) found.push({ id: row.id, ...(row.providerId !== undefined ? { providerId: row.providerId } : {}) });
  }
  return found;
}
