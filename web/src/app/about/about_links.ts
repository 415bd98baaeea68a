// The About dialog's outside links: the maker's project page and the three ways to support the
// program. Their addresses are settings kept in the page's local storage (no address is built
// in); a link without a usable address is not offered. The installed application asks the core
// to open the page in the user's browser; the browser preview opens a new tab.
import { callNative, type Invoke } from '../../native/bridge';
import { configuredAddress, type SettingsStorage } from '../../sources/service_addresses';

export type LinkTarget = 'author' | 'github' | 'coffee' | 'opencollective';

export interface OutsideLink {
  target: LinkTarget;
  name: string;
  detail: string;
  /** The full HTTPS address. */
  href: string;
  /** The address as shown: without "https://" and "www.". */
  shown: string;
}

/** The setting that holds each target's address. */
export const LINK_SETTINGS: Readonly<Record<LinkTarget, string>> = {
  author: 'zorvex.authorAddress',
  github: 'zorvex.supportAddress.github',
  coffee: 'zorvex.supportAddress.coffee',
  opencollective: 'zorvex.supportAddress.opencollective',
};

const SUPPORT: ReadonlyArray<[LinkTarget, string, string]> = [
  ['github', 'GitHub Sponsors', 'Monthly or one-time sponsorship'],
  ['coffee', 'Buy Me a Coffee', 'A quick one-time thank-you'],
  ['opencollective', 'Open Collective', 'Open, transparent project funding'],
];

/** An address as the user reads it. */
export function shownAddress(href: string): string {
  return href.replace(/^https:\/\//i, '').replace(/^www\./i, '');
}

function link(target: LinkTarget, name: string, detail: string, storage: SettingsStorage): OutsideLink[] {
  const url = configuredAddress(LINK_SETTINGS[target], storage);
  return url ? [{ target, name, detail, href: url.href, shown: shownAddress(url.href) }] : [];
}

/** The maker's page (when configured) and the configured support links, in their order. */
export function outsideLinks(storage?: SettingsStorage): { author?: OutsideLink; support: OutsideLink[] } {
  const [author] = link('author', 'Project page', '', storage);
  return {
    ...(author ? { author } : {}),
    support: SUPPORT.flatMap(([target, name, detail]) => link(target, name, detail, storage)),
  };
}

export interface LinkOpenerOptions {
  installed: () => boolean;
  invoke: Invoke;
  /** Opens an address in a new tab (browser preview). */
  openTab: (href: string) => void;
  status: (text: string) => void;
}

/** Opens one link at a time and says how it went; a click while one is opening is ignored. */
export function createLinkOpener(options: LinkOpenerOptions): { open(link: OutsideLink): Promise<void> } {
  let opening = false;
  return {
    async open(link) {
      if (opening) return;
      if (!options.installed()) {
        options.openTab(link.href);
        options.status(`If your browser blocked the link, visit ${link.shown}`);
        return;
      }
      opening = true;
      options.status('Opening your browser…');
      try {
        await callNative(options, 'open_donation', { target: link.target });
        options.status('');
      } catch {
        options.status(`Could not open your browser. Visit ${link.shown}`);
      } finally {
        opening = false;
      }
    },
  };
}
