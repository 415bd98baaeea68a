// The About dialog: the checked identity of this copy, its checksum on request, the quick guide
// and the outside links, which open in the browser.
import { installed, invoke, listen, shellBridge } from '../../native/bridge';
import type { AppChecksum, AppIdentity } from '../../native/commands';
import { showDialog } from '../../native/page';
import { createLinkOpener, outsideLinks, type OutsideLink } from './about_links';
import { createUpdates } from './updates';
import type { AppContext } from '../types';

const cut = (text: string): string => [...text].slice(0, 32).join('');

/** The "This copy" line of the checked identity. */
export function identitySummary(identity: AppIdentity): string {
  const { version, versionCode, platform, architecture, build, official } = identity;
  const kind = platform === 'Android' && build === 'release' && !official ? 'Unofficial build'
    : build === 'release' ? 'Release build' : 'Development build';
  const code = versionCode !== undefined ? ` (build ${versionCode})` : '';
  return `Zorvex ${cut(version)}${code} · ${platform} (${cut(architecture)}) · ${kind}`;
}

/** What "Show checksum" ends with for a checksum reply. */
export function checksumText(checksum: AppChecksum): string {
  return `SHA-256 of this copy’s file: ${checksum.sha256.toLowerCase()}`;
}

const QUICK_GUIDE: Array<[string, string]> = [
  ['Find channels', 'Typing filters your saved channels immediately. Choose the search magnifier to find matching channels online; leave the text empty to scan all included sources. Keep watching as channels are added. Stop and Continue keep progress; Rescan starts a new check.'],
  ['Your channel list', 'Settings → Sources offers playlist import and M3U export. Full backup also keeps favorites and settings.'],
  ['Watch', 'Choose a channel. Use search, favorites, a category, or Location and sort to find it again. Remove a broken channel without removing its source.'],
  ['Program guide', 'Schedules connect after channels are added when matching data is available. Use Map guide for a missing connection. Browse programs or search the next seven days when listings are available.'],
  ['Your screen', 'Use Pause, Mute, Expand or Full screen. On narrow screens, switch between Watch and Channels.'],
  ['Your TV', 'Choose Cast and pick a Chromecast or DLNA receiver. Both devices need a network that lets them talk to each other.'],
  ['Controls', 'Use touch, mouse or keyboard. On TV devices, use the remote arrows and OK; Back closes menus, dialogs or full screen and stays in the app. Home returns to the launcher. Choose Settings → Exit app to close cleanly.'],
  ['Another device', 'In the Windows app’s Settings, turn on LAN viewing and pair your phone for viewing or control. Stop sharing when you are finished.'],
];

export function createAbout(context: AppContext) {
  const dialog = context.element('about-dialog') as HTMLDialogElement;
  const version = context.element('app-version');
  const identity = context.element('about-identity');
  const tabs = [context.element('about-tab-author'), context.element('about-tab-guide')];
  const panelsOfTabs = [context.element('about-panel-author'), context.element('about-panel-guide')];
  const guide = panelsOfTabs[1]!;
  guide.replaceChildren(
    ...QUICK_GUIDE.map(([title, text]) => {
      const step = document.createElement('li');
      step.tabIndex = 0;
      const heading = document.createElement('strong');
      heading.textContent = title;
      step.append(heading, text);
      return step;
    }),
  );
  const select = (index: number) => {
    tabs.forEach((tab, i) => tab.setAttribute('aria-selected', String(i === index)));
    panelsOfTabs.forEach((panel, i) => (panel.hidden = i !== index));
    context.element('about-body').scrollTop = 0;
  };
  tabs.forEach((tab, index) => tab.addEventListener('click', () => select(index)));

  let identityShown = false;
  const load = async () => {
    if (!installed()) {
      version.textContent = `Version ${String(await invoke('plugin:app|version').catch(() => '')) || 'unknown'} · Browser development preview`;
      return;
    }
    version.textContent = 'Version: checking…';
    try {
      const reply = await invoke('plugin:app|version');
      version.textContent = `Version ${reply}`;
    } catch {
      version.textContent = 'Version unavailable. Reopen the application to try again.';
    }
    if (identityShown) return;
    try {
      identity.textContent = identitySummary(await invoke('app_identity'));
      identityShown = true;
      checksum.hidden = false;
    } catch (error) {
      // This build has no identity command: the section hides instead of reporting a failure.
      if (error === 'not-implemented') identity.closest('section')!.hidden = true;
      else identity.textContent = 'This copy’s details are unavailable right now.';
    }
  };
  const open = () => {
    context.element('about-checksum-status').textContent = '';
    context.element('about-link-status').textContent = '';
    select(0);
    showDialog(dialog);
    void load();
  };
  const checksum = context.element('about-checksum') as HTMLButtonElement;
  const checksumStatus = context.element('about-checksum-status');
  const showChecksum = async () => {
    if (checksum.disabled) return;
    checksum.disabled = true;
    checksumStatus.textContent = 'Calculating…';
    try {
      checksumStatus.textContent = checksumText(await invoke('app_checksum'));
    } catch {
      checksumStatus.textContent = 'The checksum could not be calculated.';
    } finally {
      checksum.disabled = false;
    }
  };
  const onChecksum = () => void showChecksum();
  const removeLinks = showOutsideLinks(context);
  checksum.addEventListener('click', onChecksum);
  const button = context.element('about-button');
  button.addEventListener('click', open);
  const updates = createUpdates({
    elements: {
      check: context.element('update-check') as HTMLButtonElement,
      result: context.element('update-result'),
      heading: context.element('update-heading'),
      installed: context.element('update-installed'),
      available: context.element('update-available'),
      notes: context.element('update-notes'),
      choices: context.element('update-choices'),
      status: context.element('update-status'),
    },
    installed,
    invoke: shellBridge.invoke,
    listen: (event, handler) => listen(event, handler),
    // The normal close: the close protocol runs, then the core starts the new program.
    restart: () => {
      dialog.close();
      context.element('exit-button').click();
    },
  });
  // A download's progress listener ends with the page's close.
  const unregister = context.closeOwners.register('updates', () => updates.dispose());
  return {
    dispose: () => {
      button.removeEventListener('click', open);
      checksum.removeEventListener('click', onChecksum);
      removeLinks();
      unregister();
      updates.dispose();
    },
  };
}

/** The maker's page and the support links of About, each opened in the user's browser. */
function showOutsideLinks(context: AppContext): () => void {
  const status = context.element('about-link-status');
  const opener = createLinkOpener({
    installed,
    invoke: shellBridge.invoke,
    openTab: (href) => void window.open(href, '_blank', 'noopener'),
    status: (text) => void (status.textContent = text),
  });
  const { author, support } = outsideLinks();
  const anchors = new Map<HTMLAnchorElement, OutsideLink>();
  const anchor = (element: HTMLAnchorElement, link: OutsideLink) => {
    element.href = link.href;
    element.target = '_blank';
    element.rel = 'noopener noreferrer';
    element.dataset['target'] = link.target;
    anchors.set(element, link);
    return element;
  };
  if (author) {
    anchor(context.element('about-author-link') as HTMLAnchorElement, author);
    context.element('about-author').hidden = false;
  }
  context.element('about-support-links').replaceChildren(...support.map((link) => {
    const item = document.createElement('li');
    const name = document.createElement('strong');
    name.textContent = link.name;
    const detail = document.createElement('span');
    detail.textContent = link.detail;
    const address = document.createElement('span');
    address.textContent = link.shown;
    item.append(anchor(document.createElement('a'), link));
    item.firstElementChild!.append(name, detail, address);
    return item;
  }));
  context.element('about-support').hidden = support.length === 0;
  const dialog = context.element('about-dialog');
  const onClick = (event: Event) => {
    const element = (event.target as Element | null)?.closest('a');
    const link = element && anchors.get(element as HTMLAnchorElement);
    if (!link) return;
    event.preventDefault();
    void opener.open(link);
  };
  dialog.addEventListener('click', onClick);
  return () => dialog.removeEventListener('click', onClick);
}
