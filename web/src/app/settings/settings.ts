// The shell's ways of talking to the user: the notice line, and the settings dialog with its
// sections and the saver every control uses; it builds the About dialog it opens.
import { channelCountText } from '../../records/channel_count';
import { COUNTRIES } from '../../library/geography_tables';
import { friendlyFailureText, installed, invoke, shellBridge } from '../../native/bridge';
import { canonicalCatalogText } from '../../records/catalog_document';
import { validatePreferences, type Preferences } from '../../records/preferences';
import {
  defaultProviderRegistry, providerRegistryText, readProviderRegistry, type ChannelProvider, type GuideProvider, type ProviderRegistry,
} from '../../sources/provider_registry';
import { browserInformationFetch, nativeInformationFetch } from '../../sources/information_fetch';
import { createRegionSettings, regionStatus } from '../region_settings';
import { regionServices } from '../../sources/service_addresses';
import { createAbout } from '../about/about';
import { createSendApp } from '../share/send_app';
import { mountAccountSettings } from '../../library/account_settings_view';
import { AccountsClient } from '../../library/accounts_client';
import { accountLibraryLink } from '../../library/account_picker';
import { accountRestoreLink, restoreOffered } from '../../library/account_edits';
import { AutomaticUpdatesPreference, saveGuideUpdates, HELP_TEXT as GUIDE_UPDATES_HELP } from '../../guide/automatic_updates';
import { GUIDE_SETTINGS_UNAVAILABLE, guideSetupLink } from '../../guide/page/setup_mode';
import { assign } from '../../records/shared_state';
import { ViewingSettingsClient } from '../../library/viewing_settings';
import { showDialog } from '../../native/page';
import type { AppContext } from '../types';

export const NOTICE_MS = 6000;

export type ProviderKind = 'channel' | 'guide';

/** The registry without one provider; the same registry when it has no such provider. */
export function withoutProvider(registry: ProviderRegistry, kind: ProviderKind, id: string): ProviderRegistry {
  return {
    schemaVersion: 1,
    reviewedChannelProviders: registry.reviewedChannelProviders.filter((provider) => kind !== 'channel' || provider.id !== id),
    reviewedGuideProviders: registry.reviewedGuideProviders.filter((provider) => kind !== 'guide' || provider.id !== id),
  };
}

/** A provider is not removed while channels are imported, transferred or added. */
export function providerRemovalRefused(state: { importRunning: boolean; transferBusy: boolean; addingChannels: boolean }): boolean {
  return state.importRunning || state.transferBusy || state.addingChannels;
}

export function createNotices(element: () => HTMLElement) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    notice(text: string) {
      const line = element();
      line.textContent = text;
      line.hidden = false;
      clearTimeout(timer);
      timer = setTimeout(() => {
        line.hidden = true;
      }, NOTICE_MS);
    },
    friendlyError: friendlyFailureText,
    dispose: () => clearTimeout(timer),
  };
}

const SECTIONS: Array<[key: string, label: string]> = [
  ['sources', 'Sources'],
  ['advanced', 'Advanced'],
  ['preferences', 'Settings backup'],
  ['data', 'Full backup'],
  ['migration', 'Import previous app'],
  ['discovery', 'Find channels'],
  ['sharing', 'LAN viewing and phone control'],
];

const EMPTY_TEXT = {
  'no-sources': 'Select the search icon to find channels.',
  'empty-sources': 'Your saved sources contain no channels. Update or replace a source in Settings.',
  'removed-channels': 'All saved channels are removed. Restore removed channels in Settings.',
};

const sourceHost = (location: string, kind: string) => {
  if (kind === 'file') return 'Local file';
  try {
    return new URL(location).host || 'Website unavailable';
  } catch {
    return 'Website unavailable';
  }
};

export function createSettings(context: AppContext) {
  const byId = (id: string) => context.element(id);
  const dialog = byId('settings-dialog') as HTMLDialogElement;
  const disposers: Array<() => void> = [];
  const listen = (target: EventTarget, type: string, handler: (event: Event) => void) => {
    target.addEventListener(type, handler);
    disposers.push(() => target.removeEventListener(type, handler));
  };

  // Section selector: one visible panel, chosen from a popup group of buttons.
  const panels = new Map<string, HTMLElement>();
  for (const [key] of SECTIONS) {
    const panel = dialog.querySelector<HTMLElement>(`[data-settings-panel="${key}"]`);
    if (!panel || !panel.querySelector('h3')) throw new Error('Settings layout is incomplete.');
    panels.set(key, panel);
  }
  // Adding and exporting playlists, full backup, the previous app's import and the saved-source
  // scan have their own controls and dialogs; these sections run them, so there is one set of
  // controls and one flow for each.
  const opens: Array<[section: string, button: string, targets: string[]]> = [
    ['sources', 'settings-import-channels', ['import-button']],
    ['sources', 'settings-export-channels', ['export-channels-button']],
    ['data', 'export-full-backup', ['transfer-button', 'backup-export']],
    ['data', 'import-full-backup', ['transfer-button', 'backup-file']],
    ['migration', 'import-previous-app', ['transfer-button', 'legacy-file']],
    ['discovery', 'open-saved-scan', ['import-button']],
  ];
  for (const [section, id, targets] of opens) {
    const button = panels.get(section)!.querySelector<HTMLButtonElement>(`#${id}`);
    const controls = targets.map((target) => document.getElementById(target));
    if (!button || controls.includes(null)) throw new Error('Settings data layout is incomplete.');
    listen(button, 'click', () => {
      // Adding channels has its own dialog, and the export reports beside the channel list:
      // Settings makes way for both.
      if (section === 'sources') dialog.close();
      controls.forEach((control) => control!.click());
    });
  }
  // "Finish saved scan" is the list's own Finish scan, offered while a saved scan can go on.
  const finishSaved = byId('finish-saved-scan') as HTMLButtonElement;
  const continueScan = byId('inline-scan-continue') as HTMLButtonElement;
  const offerFinish = (): void => void (finishSaved.hidden = continueScan.hidden || continueScan.disabled);
  listen(finishSaved, 'click', () => {
    dialog.close();
    continueScan.click();
  });
  const selector = document.createElement('button');
  selector.type = 'button';
  selector.id = 'settings-section';
  selector.setAttribute('aria-label', 'Settings section');
  selector.setAttribute('aria-haspopup', 'true');
  const choices = document.createElement('div');
  choices.id = 'settings-section-choices';
  choices.className = 'settings-section-choices';
  choices.setAttribute('role', 'group');
  choices.setAttribute('aria-label', 'Settings sections');
  choices.dataset['popupMenu'] = 'true';
  choices.hidden = true;
  let chosen = 'sources';
  const choiceButtons = SECTIONS.map(([key, label]) => {
    const choice = document.createElement('button');
    choice.type = 'button';
    choice.textContent = label;
    choice.dataset['settingsSection'] = key;
    choice.addEventListener('click', () => choose(key));
    return choice;
  });
  choices.append(...choiceButtons);
  dialog.querySelector('.dialog-head')!.after(selector, choices);
  const showPanels = () => {
    for (const [key, panel] of panels) panel.hidden = !choices.hidden || key !== chosen;
    selector.textContent = `${SECTIONS.find(([key]) => key === chosen)![1]} ▾`;
    selector.setAttribute('aria-expanded', String(!choices.hidden));
    for (const choice of choiceButtons) choice.setAttribute('aria-current', String(choice.dataset['settingsSection'] === chosen));
  };
  const choose = (key: string) => {
    chosen = key;
    choices.hidden = true;
    showPanels();
    selector.focus();
  };
  const closeChoices = () => {
    choices.hidden = true;
    showPanels();
    selector.focus();
  };
  listen(selector, 'click', () => {
    choices.hidden = !choices.hidden;
    showPanels();
    if (!choices.hidden) choiceButtons.find((b) => b.dataset['settingsSection'] === chosen)?.focus();
  });
  listen(choices, 'close', closeChoices);
  listen(choices, 'keydown', (event) => {
    const key = (event as KeyboardEvent).key;
    const index = choiceButtons.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      key === 'ArrowDown' ? Math.min(choiceButtons.length - 1, index + 1)
      : key === 'ArrowUp' ? Math.max(0, index - 1)
      : key === 'Home' ? 0
      : key === 'End' ? choiceButtons.length - 1
      : undefined;
    if (next === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    choiceButtons[next]!.focus();
  });
  listen(dialog, 'close', () => {
    choices.hidden = true;
    showPanels();
  });
  showPanels();

  // Buttons with data-close close the dialog they name.
  listen(document, 'click', (event) => {
    const target = (event.target as Element | null)?.closest<HTMLElement>('[data-close]');
    const named = target && document.getElementById(target.dataset['close']!);
    if (named instanceof HTMLDialogElement) named.close();
  });

  // Saving a setting.
  async function saveSettings(
    change: (draft: Preferences) => void,
    stillAuthorized?: () => boolean,
    failureNotice?: string,
  ): Promise<boolean> {
    if (context.activity.get().transferBusy || !context.ready) return false;
    const before = context.preferences.snapshot();
    try {
      const after = await context.preferences.update(change, stillAuthorized);
      const listChanged = (key: 'favorites' | 'removedChannels' | 'channelCategoryOverrides') =>
        JSON.stringify(before[key] ?? []) !== JSON.stringify(after[key] ?? []);
      if (listChanged('favorites') || listChanged('removedChannels') || listChanged('channelCategoryOverrides')) {
        context.catalog.moveBrowseView();
      }
      if (!context.activity.get().closing) applySettings();
      return true;
    } catch (error) {
      if (error instanceof DOMException && error.name === 'AbortError') throw error;
      context.notice(failureNotice ?? `Changes weren’t saved. ${context.friendlyError(error)}`);
      return false;
    }
  }

  const cadence = byId('refresh-cadence') as HTMLSelectElement;
  listen(cadence, 'change', () => {
    const value = cadence.value as Preferences['sourceRefreshCadence'];
    if (value !== 'off') context.rendererRecoveryPolicy.authorize('update-settings');
    // Whatever the outcome, the selector shows the cadence in effect.
    void saveSettings((draft) => {
      draft.sourceRefreshCadence = value;
      draft.automaticSourceRefresh = value !== 'off';
    }, undefined, 'Automatic update preference could not be saved. Try again.').finally(() => {
      cadence.value = context.preferences.snapshot().sourceRefreshCadence;
    });
  });
  // Whether saved program guides update by themselves; the daily refresh reads the saved value.
  byId('automatic-guide-updates-help').textContent = GUIDE_UPDATES_HELP;
  const guideUpdates = new AutomaticUpdatesPreference(byId('automatic-guide-updates') as HTMLInputElement, byId('automatic-guide-updates-status'), {
    save: (enabled) => saveGuideUpdates(enabled, {
      allowed: () => !context.activity.get().transferBusy && context.ready,
      pause: (work) => context.withPausedGuideUpdates(work),
      authorize: () => context.rendererRecoveryPolicy.authorize('update-settings'),
      write: (value) => context.preferences.update((draft) => void (draft.automaticGuideUpdates = value)),
      applied: () => {
        if (!context.activity.get().closing) applySettings();
      },
    }),
  });
  disposers.push(() => guideUpdates.dispose());
  // "Program guide settings": the guide page in setup mode, in place of Settings. The box above
  // belongs with it; without the button there is no way to the guide's setup.
  const guideSettings = document.getElementById('advanced-guide-button');
  if (guideSettings === null) byId('automatic-guide-updates-status').textContent = GUIDE_SETTINGS_UNAVAILABLE;
  else {
    listen(guideSettings, 'click', () => {
      const openAdvanced = guideSetupLink.get().openAdvanced;
      if (openAdvanced === null) {
        context.notice(GUIDE_SETTINGS_UNAVAILABLE);
        return;
      }
      // Settings closes first, so that the focus the guide returns to is the one before Settings.
      dialog.close();
      void openAdvanced().catch((error: unknown) => context.notice(context.friendlyError(error)));
    });
  }

  // With a Paid TV account shown, the removed channels restored are that account's.
  const restoreButton = byId('restore-channels-button') as HTMLButtonElement;
  const offerRestore = (): void => {
    restoreButton.disabled = !restoreOffered(accountRestoreLink.get(), context.preferences.snapshot().removedChannels.length);
  };
  listen(restoreButton, 'click', async () => {
    const restore = accountRestoreLink.get().restore;
    if (accountRestoreLink.get().account) {
      if (restore === null || restoreButton.disabled) return;
      restoreButton.disabled = true;
      try {
        context.notice(await restore());
      } catch (error) {
        context.notice(context.friendlyError(error));
      } finally {
        offerRestore();
      }
      return;
    }
    if (await saveSettings((draft) => void (draft.removedChannels = []))) context.notice('Removed channels restored.');
  });
  disposers.push(accountRestoreLink.subscribe(offerRestore));

  // Discovery providers: the reviewed registry, edited as one document.
  const providerField = byId('provider-configuration') as HTMLTextAreaElement;
  const providerStatus = byId('provider-configuration-status');
  const savedProviders = (): ProviderRegistry => {
    const { reviewedChannelProviders = [], reviewedGuideProviders = [] } = context.preferences.snapshot();
    return {
      schemaVersion: 1,
      reviewedChannelProviders: reviewedChannelProviders as ChannelProvider[],
      reviewedGuideProviders: reviewedGuideProviders as GuideProvider[],
    };
  };
  const showProviders = (): void => {
    showProviderLists();
    if (document.activeElement === providerField) return;
    providerField.value = providerRegistryText(savedProviders());
  };
  const saveProviders = async (registry: ProviderRegistry): Promise<boolean> => {
    if (context.activity.get().transferBusy || !context.ready) return false;
    try {
      await context.preferences.update((draft) => {
        draft.reviewedChannelProviders = registry.reviewedChannelProviders;
        draft.reviewedGuideProviders = registry.reviewedGuideProviders;
      });
    } catch (error) {
      if (error instanceof DOMException && error.name === 'AbortError') throw error;
      return false;
    }
    // Scan reviews started under the old providers are out of date.
    context.catalog.touch();
    providerField.value = providerRegistryText(registry);
    return true;
  };
  listen(byId('save-provider-configuration'), 'click', async () => {
    let read: ReturnType<typeof readProviderRegistry> | undefined;
    try { read = readProviderRegistry(providerField.value); } catch { read = undefined; }
    providerStatus.textContent = read && await saveProviders(read.registry)
      ? read.changed
        ? 'Discovery providers saved. Included channel sources always allow plain HTTP, so that stays on. Your existing channels are preserved.'
        : 'Discovery providers saved. Your existing channels are preserved.'
      : 'Check the provider configuration. No changes were saved.';
  });
  listen(byId('restore-provider-configuration'), 'click', async () => {
    providerStatus.textContent = await saveProviders(defaultProviderRegistry())
      ? 'Suggested sources restored. Scan channels or find program guides when you are ready.'
      : 'Suggested sources could not be saved.';
  });

  // Your region: scans and guides take this region first.
  const regionCountry = byId('region-country') as HTMLSelectElement;
  const regionPostal = byId('region-postal') as HTMLInputElement;
  const regionLine = byId('region-status');
  const regionButtons = ['save-region', 'suggest-region', 'clear-region'].map((id) => byId(id) as HTMLButtonElement);
  regionCountry.append(...COUNTRIES.map(([code, name]) => new Option(name, code)));
  const showRegionFields = (): void => {
    const saved = context.preferences.snapshot().preferredRegion;
    regionCountry.value = saved?.country ?? '';
    regionPostal.value = saved?.postal ?? '';
  };
  const showRegion = (): void => {
    if (region.busy) return;
    if (document.activeElement !== regionCountry && document.activeElement !== regionPostal) showRegionFields();
    regionLine.textContent = regionStatus(context.preferences.snapshot().preferredRegion);
  };
  const region = createRegionSettings({
    fetchText: installed() ? nativeInformationFetch(shellBridge) : browserInformationFetch(),
    addresses: () => regionServices(),
    current: () => context.preferences.snapshot().preferredRegion,
    async save(next) {
      if (context.activity.get().transferBusy || !context.ready) throw new Error('Settings are busy.');
      await context.preferences.update((draft) => {
        if (next) draft.preferredRegion = next;
        else delete draft.preferredRegion;
      });
      // Scan reviews ordered for the old region are out of date.
      context.catalog.touch();
      showRegionFields();
    },
    show(status) {
      regionLine.textContent = status;
      for (const button of regionButtons) button.disabled = region.busy;
    },
  });
  listen(regionButtons[0]!, 'click', () => void region.save(regionCountry.value, regionPostal.value));
  listen(regionButtons[1]!, 'click', () => void region.suggest());
  listen(regionButtons[2]!, 'click', () => void region.clear());

  // The same providers as removable lists.
  const providerLists: Record<ProviderKind, HTMLElement> = { channel: byId('channel-provider-list'), guide: byId('guide-provider-list') };
  const removalStatus = byId('provider-removal-status');
  let removing = false;
  function showProviderLists(): void {
    const registry = savedProviders();
    const entries: Record<ProviderKind, Array<{ id: string; name: string }>> = {
      channel: registry.reviewedChannelProviders, guide: registry.reviewedGuideProviders,
    };
    byId('no-discovery-providers').hidden = entries.channel.length + entries.guide.length > 0;
    for (const kind of ['channel', 'guide'] as const) {
      const list = providerLists[kind];
      list.hidden = entries[kind].length === 0;
      byId(`${kind}-providers-heading`).hidden = list.hidden;
      list.replaceChildren(...entries[kind].map((provider) => {
        const item = document.createElement('li');
        const name = document.createElement('span');
        name.textContent = provider.name;
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = 'Remove';
        remove.dataset['providerId'] = provider.id;
        remove.setAttribute('aria-label', `Remove ${kind} provider ${provider.name}`);
        item.append(name, remove);
        return item;
      }));
    }
  }
  const removeProvider = async (kind: ProviderKind, button: HTMLButtonElement): Promise<void> => {
    if (removing) return;
    const list = providerLists[kind];
    const position = [...list.querySelectorAll('button')].indexOf(button);
    if (providerRemovalRefused(context.activity.get())) {
      removalStatus.textContent = 'Provider could not be removed. Try again.';
      return;
    }
    removing = true;
    removalStatus.textContent = 'Removing provider…';
    let removed = false;
    try {
      removed = await saveProviders(withoutProvider(savedProviders(), kind, button.dataset['providerId'] ?? ''));
    } finally {
      removing = false;
    }
    removalStatus.textContent = removed ? 'Provider removed. Saved channels and guides are kept.' : 'Provider could not be removed. Try again.';
    showProviderLists();
    // Focus stays where it was: the entry that moved up, else the one before, else the status.
    const buttons = [...list.querySelectorAll<HTMLButtonElement>('button')];
    const target = buttons[Math.min(position, buttons.length - 1)];
    if (target) target.focus();
    else {
      removalStatus.tabIndex = -1;
      removalStatus.focus();
    }
  };
  for (const kind of ['channel', 'guide'] as const) {
    listen(providerLists[kind], 'click', (event) => {
      const button = (event.target as HTMLElement).closest<HTMLButtonElement>('button[data-provider-id]');
      if (button) void removeProvider(kind, button);
    });
  }

  const openSettings = (): void => {
    offerFinish();
    showProviders();
    showRegion();
    showDialog(dialog);
  };
  listen(byId('settings-button'), 'click', openSettings);
  // Paid TV without a usable sign-in opens Settings where accounts are added.
  const openSources = (): void => {
    chosen = 'sources';
    choices.hidden = true;
    showPanels();
    if (!dialog.open) openSettings();
  };
  assign(accountLibraryLink, { openSources });
  disposers.push(() => {
    if (accountLibraryLink.get().openSources === openSources) assign(accountLibraryLink, { openSources: null });
  });

  function applySettings(): void {
    const preferences = context.preferences.snapshot();
    cadence.value = preferences.sourceRefreshCadence;
    guideUpdates.update(preferences.automaticGuideUpdates);
    showProviders();
    showRegion();
    byId('app').style.setProperty('--sidebar', `${preferences.panelWidth}px`);
    byId('divider').setAttribute('aria-valuenow', String(preferences.panelWidth));
    renderCatalog();
  }

  function renderCatalog(options: { list?: boolean } = {}): void {
    const preferences = context.preferences.snapshot();
    const catalog = context.catalog.document;
    const removed = new Set(preferences.removedChannels);
    const visible = catalog.channels.filter((channel) => !removed.has(channel.id));
    const reason =
      catalog.sources.length === 0 ? 'no-sources' : catalog.channels.length === 0 ? 'empty-sources' : 'removed-channels';
    const empty = byId('list-empty');
    const list = byId('channel-list');
    // The paged library owns the count and empty text once it is mounted.
    if (context.ready && context.library.get().contentLibrary === 'live' && list.dataset['catalogState'] === undefined) {
      empty.hidden = visible.length > 0;
      empty.textContent = EMPTY_TEXT[reason];
      byId('channel-list').dataset['catalogEmpty'] = String(visible.length === 0);
      byId('channel-count').textContent = channelCountText(visible.length);
    }
    const addressSources = catalog.sources.filter((source) => source.kind === 'url').length;
    (byId('refresh-button') as HTMLButtonElement).disabled = context.activity.get().importRunning || addressSources === 0;
    const count = catalog.sources.length;
    byId('source-status').textContent = `${count} ${count === 1 ? 'playlist' : 'playlists'} saved`;
    // The phone layout keeps Add channels in sight while nothing is saved.
    byId('source-actions').dataset['sources'] = String(count);
    offerRestore();
    renderSources();
    if (options.list !== false) context.catalog.relist();
  }

  function renderSources(): void {
    const list = byId('source-list');
    const focusedRow = [...list.children].findIndex((row) => row.contains(document.activeElement));
    list.replaceChildren(
      ...context.catalog.document.sources.map((source) => {
        const row = document.createElement('li');
        const name = document.createElement('strong');
        name.textContent = source.name;
        const where = document.createElement('span');
        where.textContent = ` ${sourceHost(source.location, source.kind)} `;
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = 'Remove';
        remove.setAttribute('aria-label', `Remove source ${source.name}`);
        remove.disabled = context.activity.get().importRunning;
        remove.addEventListener('click', () => void removeSource(source.id));
        row.append(name, where, remove);
        // The scan mount refreshes the source; the row only names it.
        if (source.kind === 'url') {
          const refresh = document.createElement('button');
          refresh.type = 'button';
          refresh.textContent = 'Refresh';
          refresh.setAttribute('aria-label', `Refresh source ${source.name}`);
          refresh.dataset['refreshSource'] = source.id;
          refresh.disabled = context.activity.get().importRunning;
          row.append(refresh);
        }
        return row;
      }),
    );
    if (focusedRow >= 0) {
      const row = list.children[Math.min(focusedRow, list.children.length - 1)];
      row?.querySelector('button')?.focus();
    }
  }

  async function removeSource(id: string): Promise<void> {
    if (context.activity.get().importRunning || context.activity.get().transferBusy) {
      context.notice('Finish or cancel the import before removing a source.');
      return;
    }
    try {
      await context.mutateCatalog(async () => {
        const catalog = {
          ...context.catalog.document,
          sources: context.catalog.document.sources.filter((source) => source.id !== id),
          channels: context.catalog.document.channels.filter((channel) => channel.sourceId !== id),
        };
        const catalogText = canonicalCatalogText(catalog);
        const preferences = context.preferences.snapshot();
        preferences.sources = catalog.sources;
        await context.preferences.replaceAtomically(preferences, async (document) => {
          const receipt = await context.records.writeRecordPair({
            catalog: catalogText,
            preferences: JSON.stringify(document),
            expectedCatalogRevision: context.catalog.persistedRevision,
          });
          context.catalog.confirm(receipt.catalogRevision);
        });
        context.catalog.adopt(catalog);
      });
      renderCatalog();
      context.notice('Source removed from saved channels and discovery. Other sources and favorites are preserved.');
    } catch (error) {
      context.notice(context.friendlyError(error));
    }
  }

  // Settings backup: export and import of the preferences document.
  listen(byId('export-settings'), 'click', async () => {
    const text = JSON.stringify(await context.preferences.settledSnapshot(), null, 2);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    link.download = 'zorvex-settings.json';
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 0);
  });
  const fileInput = byId('import-settings-file') as HTMLInputElement;
  listen(byId('import-settings'), 'click', () => fileInput.click());
  listen(fileInput, 'change', async () => {
    const file = fileInput.files?.[0];
    try {
      if (!file) return;
      if (file.size > 20_971_520) throw new Error('Settings exceed the 20 MiB limit.');
      const text = await file.text();
      if (new TextEncoder().encode(text).length > 20_971_520) throw new Error('Preferences export exceeds 20 MiB.');
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        throw new Error('Preferences export is invalid JSON.');
      }
      await context.preferences.replace(validatePreferences(parsed));
      applySettings();
      context.notice('Settings imported.');
    } catch (error) {
      context.notice(context.friendlyError(error));
    } finally {
      fileInput.value = '';
    }
  });

  // Exit app: the close protocol in the installed application.
  const exit = byId('exit-button') as HTMLButtonElement;
  listen(exit, 'click', async () => {
    if (!installed()) {
      context.notice('Close this browser tab to exit the preview.');
      return;
    }
    if (exit.disabled) return;
    exit.disabled = true;
    try {
      await context.installCloseBridge();
      await invoke('request_exit');
    } catch {
      exit.disabled = false;
      context.notice('Closing could not start. Try Exit app again.');
    }
  });

  const about = createAbout(context);
  const removeSendApp = createSendApp(context, [byId('send-app-button'), byId('about-send-app')]);
  disposers.push(removeSendApp);
  const accounts = mountAccountsSection(context, dialog);
  disposers.push(() => accounts.dispose());
  return {
    saveSettings,
    applySettings,
    renderCatalog,
    removeSettingsNavigation() {
      selector.remove();
      choices.remove();
      for (const panel of panels.values()) panel.hidden = false;
    },
    dispose() {
      disposers.forEach((dispose) => dispose());
      about.dispose();
    },
  };
}

/** The provider accounts section of the "sources" panel; Settings closing abandons its request. */
function mountAccountsSection(context: AppContext, dialog: HTMLDialogElement) {
  const bridge = installed() ? shellBridge : undefined;
  const vault = new AccountsClient(bridge);
  const viewing = new ViewingSettingsClient(bridge);
  const accounts = mountAccountSettings(context.element('account-settings'), {
    vault,
    available: () => installed() && context.ready && !context.activity.get().closing,
    // The live library's account picker reads the saved accounts again.
    changed: () => {
      assign(accountLibraryLink, { changes: accountLibraryLink.get().changes + 1 });
      return Promise.resolve();
    },
    browse: async (account) => {
      const browse = accountLibraryLink.get().browse;
      if (!browse) throw new Error('The channel list is not ready yet.');
      await browse(account.id);
      dialog.close();
    },
    notice: (text) => context.notice(text),
    refresh: (account, signal) => vault.refresh(account, signal),
    settingsOpen: () => dialog.open,
    buffer: {
      get: (accountId) => viewing.bufferFor(accountId),
      set: (accountId, buffer) => viewing.setBuffer(accountId, buffer).then(() => undefined),
    },
  });
  const suspend = () => accounts.suspend();
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') suspend();
  };
  dialog.addEventListener('close', suspend);
  document.addEventListener('visibilitychange', onVisibility);
  const unregister = context.closeOwners.register('account-controls', () => accounts.dispose());
  // The list loads each time Settings opens: the page may not be ready when the section is built.
  const opened = new MutationObserver(() => {
    if (dialog.open) void viewing.load().catch(() => undefined).then(() => accounts.update());
  });
  opened.observe(dialog, { attributes: true, attributeFilter: ['open'] });
  return {
    dispose() {
      unregister();
      opened.disconnect();
      dialog.removeEventListener('close', suspend);
      document.removeEventListener('visibilitychange', onVisibility);
      accounts.dispose();
    },
  };
}
