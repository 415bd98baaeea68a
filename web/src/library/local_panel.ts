// The "Local TV and radio" panel: it takes the channel list's place, scans an area, keeps
// favourite stations, areas and websites, opens station pages over the stage and plays local
// radio in the normal player. Other parts of the library reach it through `LocalPanel`.
import type { NativeBridge } from '../native/bridge';
import type { WebPageStatus } from '../native/local_replies';
import type { KeyValueStorage } from '../records/settings_store';
import {
  FavoritesOwner,
  LOCAL_TEXTS,
  LocalScanner,
  emptyFavorites,
  favoritesStatus,
  radioRow,
  readFavorites,
  readRememberedScan,
  rememberScan,
  scanStatus,
  starLabel,
  stationKey,
  toggleArea,
  toggleSite,
  toggleStation,
  tvRow,
  websiteTarget,
  type FavoriteStation,
  type LocalFavorites,
  type LocalScan,
  type RadioStation,
  type TvStation,
} from './local_streams';
import { button, hostName, make } from './elements';
import { PAGE_TEXTS, StationPage } from './station_page';

export const RADIO_ID_PREFIX = 'local-radio:';

/** The public Android app catalogues offered on Android: title, address and note. */
export const APK_SITES: ReadonlyArray<{ title: string; url: string; note: string }> = [
  { title: 'F-Droid', url: 'https://f-droid.org/en/packages/', note: 'Free and open-source apps' },
  { title: 'IzzyOnDroid', url: 'https://apt.izzysoft.de/fdroid/', note: 'More open-source apps' },
  { title: 'GitHub', url: 'https://github.com/topics/android-app', note: 'Apps from their projects: open Releases, then the .apk' },
  { title: 'GitLab', url: 'https://gitlab.com/explore/projects/topics/android', note: 'Android projects and their releases' },
  { title: 'Codeberg', url: 'https://codeberg.org/explore/repos?q=android', note: 'Android projects and their releases' },
  { title: 'APKPure', url: 'https://apkpure.com/app', note: 'Choose APK, not XAPK' },
  { title: 'Uptodown', url: 'https://en.uptodown.com/android', note: 'App catalog' },
  { title: 'Aptoide', url: 'https://en.aptoide.com/', note: 'App catalog' },
  { title: 'itch.io', url: 'https://itch.io/games/platform-android', note: 'Android games' },
  { title: 'APKMirror', url: 'https://www.apkmirror.com/', note: 'Choose APK, not an APK bundle' },
];

type Tab = 'results' | 'favorites' | 'websites' | 'apk';

export interface LocalPanelHost {
  element(id: string): HTMLElement;
  bridge: Pick<NativeBridge, 'invoke'>;
  installed(): boolean;
  android(): boolean;
  storage: KeyValueStorage | undefined;
  /** Plays a radio station as a channel; the player's own failures are its to show. */
  playRadio(channel: { id: string; name: string; url: string; allowHttp: boolean }): Promise<void>;
  /** Stops whatever plays before a station page opens over the stage. */
  stopPlayback(): Promise<void>;
  /** Brings the stage into view where only one pane shows at a time (a phone, a compact window). */
  showWatch(): void;
  /** The stage's box the station page covers. */
  stageBox(): DOMRect | undefined;
  /** Whether a dialog is open (the page hides behind it). */
  dialogOpen(): boolean;
  /** The plain-HTML web search page typed searches go to, when one is set up. */
  webSearchPage(): string | undefined;
}

/** What the rest of the library asks of the panel. */
export interface LocalPanel {
  stationSites(): string[];
  openGamePage(url: string, title: string): Promise<void>;
  active(): boolean;
  pageOpen(): boolean;
  pageCleanupPending(): boolean;
  allowsHttp(url: string): boolean;
  channel(id: string): { id: string; name: string; urls: string[] } | undefined;
  open(): Promise<void>;
  close(): Promise<void>;
  dispose(): Promise<void>;
}

export function mountLocalPanel(host: LocalPanelHost): LocalPanel {
  const el = host.element;
  const panel = el('local-streams');
  const stage = el('local-stage');
  const status = el('local-status');
  const stageMessage = el('local-stage-message');
  const areaInput = el('local-area') as HTMLInputElement;
  const saveArea = el('local-save-area') as HTMLButtonElement;
  const scanner = new LocalScanner({ installed: host.installed, bridge: host.bridge });
  const core = { installed: host.installed, bridge: host.bridge };
  let favorites: FavoritesOwner | undefined;
  let favoritesLoad: Promise<void> | undefined;
  let found: LocalScan | null = null;
  let tab: Tab = 'results';
  let isOpen = false;
  let pageStatus: WebPageStatus | null = null;
  let pageName = '';
  let radioPlaying: RadioStation | undefined;

  const page = new StationPage({
    bridge: host.bridge,
    stageBox: host.stageBox,
    pixelRatio: () => (host.android() ? 1 : window.devicePixelRatio || 1),
    changed: (next) => {
      pageStatus = next;
      drawStrip();
    },
  });

  const setStatus = (text: string, error = false) => {
    status.textContent = text;
    status.toggleAttribute('data-error', error);
  };
  const currentFavorites = (): LocalFavorites => favorites?.current ?? emptyFavorites();

  function drawStrip() {
    const strip = el('local-page-strip');
    const open = page.url !== undefined;
    strip.hidden = !open || host.android();
    el('local-page-enter').hidden = !open;
    const pause = document.getElementById('pause-button') as HTMLButtonElement | null;
    if (pause && open) pause.disabled = false;
    if (!open) return;
    const url = pageStatus?.url || page.url!;
    const title = pageStatus?.title || pageName;
    el('local-page-address').textContent = title ? `${title} · ${hostName(url)}` : hostName(url);
    const saved = currentFavorites().sites.some((site) => site.url === url);
    const save = el('local-page-save') as HTMLButtonElement;
    save.textContent = saved ? '★ Saved' : '☆ Save';
    save.setAttribute('aria-pressed', String(saved));
    save.disabled = !url.startsWith('https://') || favorites === undefined;
  }

  function showStage(message: string) {
    stageMessage.textContent = message;
    el('local-station-card').hidden = radioPlaying === undefined;
  }

  async function openPage(url: string, name: string) {
    pageName = name;
    radioPlaying = undefined;
    await host.stopPlayback();
    host.showWatch();
    showStage(`Opening ${name}…`);
    try {
      const opened = await page.open(url);
      if (!opened) return;
      showStage('');
      if (host.dialogOpen()) await page.act('hide');
    } catch (error) {
      showStage(error instanceof Error ? error.message : PAGE_TEXTS.failed);
    }
    drawStrip();
    // The strip and the cleared message have moved the stage since the open measured it.
    await page.place().catch(() => undefined);
  }

  async function closePage() {
    try {
      await page.close();
    } catch (error) {
      showStage(error instanceof Error ? error.message : PAGE_TEXTS.closeFailed);
    }
  }

  async function playRadio(station: RadioStation) {
    await closePage();
    radioPlaying = station;
    el('local-card-name').textContent = station.name;
    el('local-card-area').textContent = station.area ?? '';
    showStage('');
    await host.playRadio({ id: `${RADIO_ID_PREFIX}${station.id}`, name: station.name, url: station.stream, allowHttp: station.stream.startsWith('http:') });
  }

  function star(station: FavoriteStation, name: string): HTMLButtonElement {
    const saved = currentFavorites().stations.some((entry) => stationKey(entry) === stationKey(station));
    const toggle = button(saved ? '★' : '☆', starLabel(name, saved), 'local-star');
    toggle.disabled = favorites === undefined;
    toggle.addEventListener('click', () => void favorites?.apply((current) => toggleStation(current, station)));
    return toggle;
  }

  function stationRow(title: string, detail: string, station: FavoriteStation, act: () => void): HTMLElement {
    const row = make('div', undefined, 'local-row');
    const main = button('', undefined, 'local-row-main');
    main.append(make('span', title), make('span', detail, 'local-row-detail'));
    main.addEventListener('click', act);
    const current = station.tv ? page.url === station.tv.website : radioPlaying?.id === station.radio?.id;
    if (current) row.setAttribute('aria-current', 'true');
    row.append(main, star(station, station.tv?.name ?? station.radio!.name));
    return row;
  }

  const tvStationRow = (station: TvStation, area: string) => {
    const { title, detail } = tvRow(station);
    return stationRow(title, detail, { area, tv: station }, () => void openPage(station.website, station.callSign ?? station.name));
  };
  const radioStationRow = (station: RadioStation, area: string) => {
    const { title, detail } = radioRow(station);
    return stationRow(title, detail, { area, radio: station }, () => void playRadio(station));
  };

  function drawResults() {
    const list = el('local-results');
    list.replaceChildren();
    if (found === null) return;
    const area = found.areaCode;
    list.append(make('h3', `Local TV · ${found.tv.length}`), ...found.tv.map((station) => tvStationRow(station, area)));
    list.append(make('h3', `Local radio · ${found.radio.length}`), ...found.radio.map((station) => radioStationRow(station, area)));
  }

  function drawFavorites() {
    const list = el('local-favorites');
    const current = currentFavorites();
    const tv = current.stations.filter((entry) => entry.tv);
    const radio = current.stations.filter((entry) => entry.radio);
    const chips = make('div', undefined, 'local-chips');
    for (const saved of current.areas) {
      const chip = button(`${saved.area} · ${saved.label}`);
      chip.addEventListener('click', () => {
        areaInput.value = saved.area;
        void scan();
      });
      chips.append(chip);
    }
    list.replaceChildren(chips);
    if (tv.length > 0) list.append(make('h3', `TV · ${tv.length}`), ...tv.map((entry) => tvStationRow(entry.tv!, entry.area)));
    if (radio.length > 0) list.append(make('h3', `Radio · ${radio.length}`), ...radio.map((entry) => radioStationRow(entry.radio!, entry.area)));
  }

  function drawWebsites() {
    const list = el('local-sites');
    const sites = currentFavorites().sites;
    list.replaceChildren();
    if (sites.length > 0) list.append(make('h3', `Saved websites · ${sites.length}`));
    for (const site of sites) {
      const row = make('div', undefined, 'local-row');
      const main = button('', undefined, 'local-row-main');
      main.append(make('span', site.title), make('span', hostName(site.url), 'local-row-detail'));
      main.addEventListener('click', () => void openPage(site.url, site.title));
      const remove = button('★', `Remove ${site.title} from saved websites`, 'local-star');
      remove.addEventListener('click', () => void favorites?.apply((current) => toggleSite(current, site.url, site.title)));
      row.append(main, remove);
      list.append(row);
    }
  }

  function drawApk() {
    const list = el('local-apk');
    list.replaceChildren(make('h3', `Android app sites · ${APK_SITES.length}`));
    for (const site of APK_SITES) {
      const main = button('', undefined, 'local-row-main');
      main.append(make('span', site.title), make('span', site.note, 'local-row-detail'));
      main.addEventListener('click', () => void openPage(site.url, site.title));
      const row = make('div', undefined, 'local-row');
      row.append(main);
      list.append(row);
    }
  }

  function drawTabs() {
    const current = currentFavorites();
    el('local-tab-favorites').textContent = `★ Favorites · ${current.stations.length}`;
    el('local-tab-websites').textContent = `Websites · ${current.sites.length}`;
    el('local-tab-apk').hidden = !host.android();
    for (const name of ['results', 'favorites', 'websites', 'apk'] as const) {
      el(`local-tab-${name}`).setAttribute('aria-selected', String(tab === name));
      el(`local-${name}`).hidden = tab !== name;
    }
    const savedArea = found !== null && current.areas.some((entry) => entry.area === found!.areaCode);
    saveArea.hidden = found === null || favorites === undefined;
    saveArea.textContent = savedArea ? '★ Area saved' : '☆ Save area';
    saveArea.setAttribute('aria-pressed', String(savedArea));
  }

  function drawStatus() {
    if (tab === 'favorites') setStatus(favoritesStatus(currentFavorites()));
    else if (tab === 'websites') {
      setStatus(currentFavorites().sites.length > 0
        ? 'Say or type an address or a search, or choose a saved website.'
        : 'Say or type an address or a search. Save a page you like with ★ while it is open.');
    } else if (tab === 'apk') setStatus('Choose a site. An app\'s APK link there downloads and opens in Android\'s installer.');
    else if (found !== null) {
      const line = scanStatus(found);
      setStatus(line.text, line.error);
    }
  }

  function draw() {
    drawTabs();
    drawResults();
    drawFavorites();
    drawWebsites();
    if (host.android()) drawApk();
    drawStrip();
  }

  async function scan() {
    setStatus(LOCAL_TEXTS.scanning);
    tab = 'results';
    drawTabs();
    try {
      const result = await scanner.scan(areaInput.value);
      if (result === undefined) return;
      found = result;
      rememberScan(host.storage, { area: result.areaCode, found: result });
      if (page.url === undefined && radioPlaying === undefined) showStage(LOCAL_TEXTS.chooseStation);
      draw();
      drawStatus();
    } catch (error) {
      setStatus(error instanceof Error ? error.message : LOCAL_TEXTS.failed, true);
    }
  }

  function loadFavorites(): Promise<void> {
    favoritesLoad ??= readFavorites(core).then(
      ({ favorites: document, message }) => {
        favorites = new FavoritesOwner(core, document, (_next, failure) => {
          draw();
          if (failure !== undefined) setStatus(failure, true);
          else drawStatus();
        });
        draw();
        if (message !== undefined) setStatus(message, true);
      },
      (error: unknown) => {
        favoritesLoad = undefined;
        if (tab === 'favorites') setStatus(error instanceof Error ? error.message : LOCAL_TEXTS.favoritesUnreadable, true);
      },
    );
    return favoritesLoad;
  }

  el('local-form').addEventListener('submit', (event) => {
    event.preventDefault();
    void scan();
  });
  saveArea.addEventListener('click', () => {
    const area = found;
    if (area === null) return;
    void favorites?.apply((current) => toggleArea(current, area.areaCode, area.places.map((p) => p.name).join(', ') || area.areaCode));
  });
  el('local-tabs').addEventListener('click', (event) => {
    const name = (event.target as HTMLElement).closest<HTMLElement>('[data-tab]')?.dataset['tab'] as Tab | undefined;
    if (name === undefined) return;
    tab = name;
    drawTabs();
    drawStatus();
  });
  el('local-web-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = (el('local-web') as HTMLInputElement).value;
    if (text.trim() === '') return;
    const target = websiteTarget(text, host.webSearchPage());
    if (target === undefined) {
      setStatus(LOCAL_TEXTS.noSearch, true);
      return;
    }
    void openPage(target.url, target.kind === 'search' ? text.trim() : hostName(target.url));
  });
  el('local-page-back').addEventListener('click', () => void page.act('back'));
  el('local-page-forward').addEventListener('click', () => void page.act('forward'));
  el('local-page-enter').addEventListener('click', () => void page.act('enter'));
  el('local-page-address').addEventListener('click', () => {
    tab = 'websites';
    drawTabs();
    const input = el('local-web') as HTMLInputElement;
    input.value = pageStatus?.url ?? page.url ?? '';
    input.select();
  });
  el('local-page-save').addEventListener('click', () => {
    const url = pageStatus?.url || page.url;
    if (url !== undefined) void favorites?.apply((current) => toggleSite(current, url, pageStatus?.title || pageName));
  });

  // While a page is open the player's pause and mute act on the page.
  const forward = (action: 'play' | 'mute') => (event: Event) => {
    if (page.url === undefined) return;
    event.stopImmediatePropagation();
    void page.act(action).catch(() => undefined);
  };
  const forwarded: Array<[string, (event: Event) => void]> = [['pause-button', forward('play')], ['mute-button', forward('mute')]];
  for (const [id, listener] of forwarded) document.getElementById(id)?.addEventListener('click', listener, true);

  // The page follows the stage and hides behind dialogs.
  const place = () => void page.place().catch(() => undefined);
  window.addEventListener('resize', place);
  const onFullscreen = () => void page.act(document.fullscreenElement ? 'video' : 'page').then(place, () => undefined);
  document.addEventListener('fullscreenchange', onFullscreen);
  const pageEvents: Array<[string, (event: Event) => void]> = [
    ['zorv-page-save', (event) => {
      const detail = (event as CustomEvent<{ url?: unknown; title?: unknown }>).detail;
      if (typeof detail?.url === 'string') void favorites?.apply((current) => toggleSite(current, detail.url as string, typeof detail.title === 'string' ? detail.title : ''));
    }],
    ['zorv-page-address', () => el('local-page-address').click()],
    ['zorv-page-left', () => el('local-page-enter').focus()],
    ['zorv-page-closed', () => {
      page.lost();
      showStage(PAGE_TEXTS.stopped);
    }],
  ];
  for (const [name, listener] of pageEvents) window.addEventListener(name, listener);
  // An open dialog hides the page (the core draws it above the page's own layers); closing it shows the page again.
  let dialogShown = false;
  const dialogs = new MutationObserver(() => {
    const shown = host.dialogOpen();
    if (shown === dialogShown) return;
    dialogShown = shown;
    if (page.url !== undefined) void page.act(shown ? 'hide' : 'show').then(shown ? undefined : place, () => undefined);
  });
  dialogs.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['open'] });

  const remembered = readRememberedScan(host.storage);
  if (remembered !== undefined) {
    areaInput.value = remembered.area;
    found = remembered.found;
  }

  const localButton = el('local-button');
  async function open() {
    if (isOpen) return;
    isOpen = true;
    panel.hidden = false;
    stage.hidden = false;
    el('browser').classList.add('local-open');
    localButton.setAttribute('aria-pressed', 'true');
    showStage(found !== null ? LOCAL_TEXTS.chooseStation : '');
    draw();
    drawStatus();
    if (host.installed()) await loadFavorites();
  }

  async function close() {
    if (!isOpen) return;
    isOpen = false;
    scanner.cancel();
    panel.hidden = true;
    stage.hidden = true;
    el('browser').classList.remove('local-open');
    localButton.setAttribute('aria-pressed', 'false');
    radioPlaying = undefined;
    await closePage();
  }

  // Remote keys: Right from the end of the area box to Scan and the save toggle, Down into the tabs
  // or the first result; Right on the open station's row enters its page.
  const visible = (node: HTMLElement | null): node is HTMLElement => node !== null && !node.hidden && node.offsetParent !== null;
  const onKey = (event: KeyboardEvent) => {
    const target = event.target as HTMLElement;
    if (event.defaultPrevented || !(target instanceof HTMLElement) || !panel.contains(target)) return;
    let next: HTMLElement | null | undefined;
    if (target === areaInput && event.key === 'ArrowRight' && areaInput.selectionStart === areaInput.value.length) next = el('local-scan');
    else if (target.id === 'local-scan' && event.key === 'ArrowRight') next = visible(saveArea) ? saveArea : undefined;
    else if (target.closest('#local-form') && event.key === 'ArrowDown') {
      next = el('local-tabs').querySelector<HTMLElement>('[aria-selected="true"]') ?? panel.querySelector<HTMLElement>('.local-row-main');
    } else if (target.closest('#local-tabs') && event.key === 'ArrowDown') {
      next = el(`local-${tab}`).querySelector<HTMLElement>('.local-row-main, input');
    } else if (target.closest('.local-row[aria-current="true"]') && event.key === 'ArrowRight' && page.url !== undefined) {
      event.preventDefault();
      void page.act('enter');
      return;
    }
    if (!visible(next ?? null)) return;
    event.preventDefault();
    next!.focus();
  };
  // Ahead of the page's spatial navigation (on the document), which leaves a handled key alone.
  window.addEventListener('keydown', onKey, true);

  localButton.addEventListener('click', () => void (isOpen ? close() : open()));
  for (const id of ['live-tv-button', 'paid-tv-button', 'zorvtra-button']) el(id).addEventListener('click', () => void close());

  const listed = (): { tv: TvStation[]; radio: RadioStation[] } => ({
    tv: [...(found?.tv ?? []), ...currentFavorites().stations.flatMap((entry) => (entry.tv ? [entry.tv] : []))],
    radio: [...(found?.radio ?? []), ...currentFavorites().stations.flatMap((entry) => (entry.radio ? [entry.radio] : []))],
  });

  return {
    stationSites: () => [...new Set(listed().tv.map((station) => station.website))],
    openGamePage: async (url, title) => {
      await open();
      await openPage(url, title);
    },
    active: () => isOpen,
    pageOpen: () => page.url !== undefined,
    pageCleanupPending: () => page.cleanupPending,
    allowsHttp: (url) => url.startsWith('http://') && listed().radio.some((station) => station.stream === url),
    channel: (id) => {
      if (!id.startsWith(RADIO_ID_PREFIX)) return undefined;
      const station = listed().radio.find((entry) => `${RADIO_ID_PREFIX}${entry.id}` === id);
      return station && { id, name: station.name, urls: [station.stream] };
    },
    open,
    close,
    async dispose() {
      window.removeEventListener('resize', place);
      dialogs.disconnect();
      window.removeEventListener('keydown', onKey, true);
      for (const [id, listener] of forwarded) document.getElementById(id)?.removeEventListener('click', listener, true);
      document.removeEventListener('fullscreenchange', onFullscreen);
      for (const [name, listener] of pageEvents) window.removeEventListener(name, listener);
      scanner.cancel();
      await favorites?.dispose();
      await page.close();
    },
  };
}
