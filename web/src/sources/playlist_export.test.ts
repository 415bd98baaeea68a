import { describe, expect, it } from 'vitest';
import type { CatalogChannel, CatalogSource } from '../records/catalog_document';
import { parsePlaylist } from './playlist';
import { handleExportRequest, isExportResult, renderPlaylist, savePlaylist, type ExportResult } from './playlist_export';

const sources: CatalogSource[] = [{ id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' }];
const channel = (change: Partial<CatalogChannel> = {}): CatalogChannel => ({
  id: 'c1', sourceId: 's', name: 'Alpha News', category: 'News', urls: ['https://media.example/a.m3u8'], ...change,
});

describe('playlist export', () => {
  it('writes one entry line before every address, attributes in their fixed order', () => {
    const result = renderPlaylist({ sources, channels: [
      channel({ providerId: 'alpha.us', geography: { country: 'US', state: 'US-CA' }, urls: ['https://media.example/a.m3u8', 'https://backup.example/a'] }),
      channel({ id: 'c2', name: 'Bravo', category: '' }),
    ] });
    const entry = '#EXTINF:-1 tvg-id="alpha.us" group-title="News" tvg-country="US" tvg-state="US-CA",Alpha News';
    expect(result.text).toBe(['#EXTM3U', entry, 'https://media.example/a.m3u8', entry, 'https://backup.example/a',
      '#EXTINF:-1 group-title="",Bravo', 'https://media.example/a.m3u8', ''].join('\n'));
    expect(result).toMatchObject({ channelCount: 2, streamCount: 3, byteLength: new TextEncoder().encode(result.text).length });
    expect(isExportResult(result)).toBe(true);
  });

  it('exports an empty catalog as the header alone', () => {
    expect(renderPlaylist({ sources, channels: [] })).toMatchObject({ text: '#EXTM3U\n', byteLength: 8, channelCount: 0, streamCount: 0 });
  });

  it('reads back as the same channels through the playlist parser', () => {
    const channels = [channel({ providerId: 'a.1' }), channel({ id: 'c2', name: 'Bravo Sports', category: 'Sports', urls: ['https://x.example:8443/b'] })];
    const parsed = parsePlaylist(renderPlaylist({ sources, channels }).text, 's');
    expect(parsed.channels.map((c) => [c.name, c.category, c.urls, c.providerId])).toEqual(
      channels.map((c) => [c.name, c.category, c.urls, c.providerId]));
  });

  it.each([
    ['a category with a double quote', channel({ category: 'News "24"' }), 'playlist-export-metadata-unrepresentable'],
    ['a name with a line separator', channel({ name: 'A\u2028B' }), 'playlist-export-metadata-unrepresentable'],
    ['a provider id with a trailing space', channel({ providerId: 'a ' }), 'playlist-export-metadata-unrepresentable'],
    ['an address with a space', channel({ urls: ['https://media.example/a b.m3u8'] }), 'playlist-export-url-invalid'],
    ['an address with a broken escape', channel({ urls: ['https://media.example/a%zz'] }), 'playlist-export-url-invalid'],
    ['an address with a backslash', channel({ urls: ['https://media.example/a\\b'] }), 'playlist-export-url-invalid'],
    ['a channel of an unknown source', channel({ sourceId: 'other' }), 'playlist-export-catalog-invalid'],
    ['a name longer than a line may be', channel({ name: 'n'.repeat(16_384) }), 'playlist-export-line-limit'],
  ])('refuses %s', (_name, bad, code) => {
    expect(handleExportRequest({ sources, channels: [bad] })).toEqual({ ok: false, code });
  });
});

describe('saving an export', () => {
  const result = renderPlaylist({ sources, channels: [channel()] });
  const target = (answers: Record<string, unknown>) => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    return {
      calls,
      target: {
        installed: true,
        download: () => undefined,
        invoke: async (command: string, args: Record<string, unknown>) => {
          calls.push([command, args]);
          const answer = answers[command];
          if (answer instanceof Error) throw answer;
          return answer;
        },
      },
    };
  };

  it('writes the text where the user chose', async () => {
    const { calls, target: t } = target({ 'plugin:dialog|save': '/home/u/Downloads/zorv-channels (1).m3u', 'plugin:fs|write_text_file': null });
    expect(await savePlaylist(result, t)).toEqual({ status: 'saved', filename: 'zorv-channels (1).m3u' });
    expect(calls[0]).toEqual(['plugin:dialog|save', {
      title: 'Export channels', defaultPath: 'zorv-channels.m3u', filters: [{ name: 'M3U channel list', extensions: ['m3u'] }],
    }]);
    expect(calls[1]).toEqual(['plugin:fs|write_text_file', { path: '/home/u/Downloads/zorv-channels (1).m3u', contents: result.text }]);
  });

  it.each([
    [{ 'plugin:dialog|save': null }, 'canceled'],
    [{ 'plugin:dialog|save': new Error('x') }, 'playlist-save-picker-failed'],
    [{ 'plugin:dialog|save': 'a\nb' }, 'playlist-save-picker-invalid'],
    [{ 'plugin:dialog|save': '/x.m3u', 'plugin:fs|write_text_file': new Error('x') }, 'playlist-save-write-failed'],
  ])('%j ends as %s', async (answers, outcome) => {
    const { target: t } = target(answers);
    const saved = await savePlaylist(result, t).then((r) => r.status, (e: Error) => e.message);
    expect(saved).toBe(outcome);
  });

  it('refuses a result whose byte count does not match its text', async () => {
    const { target: t } = target({});
    const forged: ExportResult = { ...result, byteLength: result.byteLength + 1 };
    await expect(savePlaylist(forged, t)).rejects.toThrow('playlist-save-invalid-export');
  });
});
