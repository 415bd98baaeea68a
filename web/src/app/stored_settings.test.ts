// Users' settings in local storage must survive every release: each owner reads what earlier
// releases stored, under the same key and in the same text, and writes it back the same way.
import { describe, expect, it } from 'vitest';
import { HISTORY_KEY, WatchHistoryStore } from '../library/watch_history';
import { PREFERENCES_KEY, StreamBufferPreferences } from '../player/buffer';
import { DEVICE_KIND_KEY, SettingsStore } from '../records/settings_store';
import { channelDatabaseOrigin } from '../sources/discovery_documents';
import { DISMISSED_KEY } from '../scan/inline_panel';
import {
  CHANNEL_DATABASE_SETTING, DIRECTORY_API_SETTING, DIRECTORY_LIST_SETTING, DIRECTORY_RAW_SETTING, DIRECTORY_WEB_SETTING,
  IP_LOCATION_SETTING, POSTAL_LOOKUP_SETTING, configuredAddress,
} from '../sources/service_addresses';
import { LINK_SETTINGS, outsideLinks } from './about/about_links';

function settingsOver(items: Record<string, string>) {
  const map = new Map(Object.entries(items));
  const settings = new SettingsStore(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
  }));
  return { map, settings };
}

const STREAM = 'a'.repeat(64);

describe('settings kept in local storage', () => {
  it('keep their keys', () => {
    // Renaming one of these loses what every user saved under it.
    expect([
      DEVICE_KIND_KEY, HISTORY_KEY, PREFERENCES_KEY, DISMISSED_KEY, CHANNEL_DATABASE_SETTING, POSTAL_LOOKUP_SETTING,
      IP_LOCATION_SETTING, DIRECTORY_API_SETTING, DIRECTORY_WEB_SETTING, DIRECTORY_RAW_SETTING, DIRECTORY_LIST_SETTING,
      ...Object.values(LINK_SETTINGS),
    ]).toEqual([
      'zorv.deviceKind', 'zorv.watch-history.v1', 'zorv.stream-buffer-preferences.v1', 'zorv.inline-scan-prompt-dismissed.v1',
      'zorvex.channelDatabaseOrigin', 'zorvex.postalLookupAddress', 'zorvex.ipLocationAddress', 'zorvex.sourceDirectoryApiOrigin',
      'zorvex.sourceDirectoryWebOrigin', 'zorvex.sourceDirectoryRawOrigin', 'zorvex.sourceDirectories', 'zorvex.authorAddress',
      'zorvex.supportAddress.github', 'zorvex.supportAddress.coffee', 'zorvex.supportAddress.opencollective',
    ]);
  });

  it('read the watch history an earlier release stored and write it back in the same text', async () => {
    const stored = '{"schemaVersion":1,"scopes":[{"scope":"free","entries":[{"id":"news-1","watchedAtMs":10}]}]}';
    const { map, settings } = settingsOver({ [HISTORY_KEY]: stored });
    const history = new WatchHistoryStore(() => settings.ifAvailable(), () => 20);
    await history.load();
    expect(history.get({ kind: 'free' })).toEqual([{ id: 'news-1', watchedAtMs: 10 }]);
    await history.record({ kind: 'free' }, 'sports-2');
    expect(map.get(HISTORY_KEY)).toBe(
      '{"schemaVersion":1,"scopes":[{"scope":"free","entries":[{"id":"sports-2","watchedAtMs":20},{"id":"news-1","watchedAtMs":10}]}]}',
    );
  });

  it('read the stream buffer targets an earlier release stored and write them back in the same text', async () => {
    const stored = `{"schemaVersion":1,"entries":[{"key":"${STREAM}","targetSeconds":12}]}`;
    const { map, settings } = settingsOver({ [PREFERENCES_KEY]: stored });
    const buffers = new StreamBufferPreferences(() => settings.ifAvailable());
    expect(buffers.get(STREAM)).toEqual({ mode: 'manual', targetSeconds: 12 });
    await buffers.set(STREAM, { mode: 'manual', targetSeconds: 18 });
    expect(map.get(PREFERENCES_KEY)).toBe(`{"schemaVersion":1,"entries":[{"key":"${STREAM}","targetSeconds":18}]}`);
  });

  it.each<[string, Record<string, string>, string | undefined]>([
    ['the built-in default when nothing is stored', {}, 'https://iptv-org.github.io'],
    ['a stored HTTPS origin', { [CHANNEL_DATABASE_SETTING]: 'https://db.example:8443/ignored' }, 'https://db.example:8443'],
    ['nothing when set empty', { [CHANNEL_DATABASE_SETTING]: '' }, undefined],
    ['nothing for plain HTTP', { [CHANNEL_DATABASE_SETTING]: 'http://db.example' }, undefined],
    ['nothing for an address with credentials', { [CHANNEL_DATABASE_SETTING]: 'https://u:p@db.example' }, undefined],
    ['nothing for a text that is no address', { [CHANNEL_DATABASE_SETTING]: 'db.example' }, undefined],
  ])('give the channel database origin: %s', (_name, items, origin) => {
    expect(channelDatabaseOrigin(settingsOver(items).settings)).toBe(origin);
  });

  it('give the outside links the addresses stored for them', () => {
    const { settings } = settingsOver({ [LINK_SETTINGS.github]: 'https://sponsor.example/me', [POSTAL_LOOKUP_SETTING]: 'https://zip.example' });
    expect(outsideLinks(settings).support.map((link) => link.href)).toEqual(['https://sponsor.example/me']);
    expect(configuredAddress(POSTAL_LOOKUP_SETTING, settings)?.href).toBe('https://zip.example/');
  });

  it('leave an unreadable watch history in place rather than overwrite it', async () => {
    const { map, settings } = settingsOver({ [HISTORY_KEY]: '{"schemaVersion":2}' });
    const history = new WatchHistoryStore(() => settings.ifAvailable(), () => 20);
    await expect(history.record({ kind: 'free' }, 'news-1')).rejects.toThrow();
    expect(map.get(HISTORY_KEY)).toBe('{"schemaVersion":2}');
  });
});
