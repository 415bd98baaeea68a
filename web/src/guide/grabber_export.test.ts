import { describe, expect, it } from 'vitest';
import { fakeGuideCore } from './fake_guide_core';
import { exportGrabberChannels, exportSentence } from './grabber_export';
import { GRABBER_LIST_ADDRESS } from '../native/guide_replies';

const XML = '<?xml version="1.0" encoding="UTF-8"?>\n<channels>\n<channel site="a" xmltv_id="x">X</channel>\n</channels>\n';
const list = (over: Record<string, unknown> = {}) => ({
  xml: XML, channels: 12, unmatched: 3, source: GRABBER_LIST_ADDRESS,
  sites: [{ site: 'a.tv', channels: 5 }, { site: 'b.tv', channels: 4 }, { site: 'c.tv', channels: 2 }, { site: 'd.tv', channels: 1 }], ...over,
});

describe('guide grabber channel list', () => {
  it('saves the XML where the user chose and names the first three sites', async () => {
    const core = fakeGuideCore({ guide_grabber_channels: list(), 'plugin:dialog|save': '/home/u/zorv-guide-channels.xml', 'plugin:fs|write_text_file': null });
    const outcome = await exportGrabberChannels(core);
    expect(outcome.saved).toBe(true);
    expect(core.named('guide_grabber_channels')[0]!['requestId']).toMatch(/^grabber-[0-9a-f-]{36}$/);
    expect(core.named('plugin:fs|write_text_file')).toEqual([{ path: '/home/u/zorv-guide-channels.xml', contents: XML }]);
    expect(exportSentence(outcome)).toBe('Saved 12 channels for the iptv-org grabber using a.tv (5), b.tv (4), c.tv (2) and others. ' +
      '3 saved channels have no listing. Run the grabber with --days=7, then add its guide.xml address under Program guide settings.');
  });

  it('opens no save dialog when nothing is listed, and says so', async () => {
    const core = fakeGuideCore({ guide_grabber_channels: list({ channels: 0, sites: [] }) });
    const outcome = await exportGrabberChannels(core);
    expect(outcome.saved).toBe(false);
    expect(core.named('plugin:dialog|save')).toEqual([]);
    expect(exportSentence(outcome)).toBe('None of your saved channels has a published grabber listing. Nothing was saved.');
  });

  it.each([
    ['another guides list', { source: 'https://other.example/guides.json' }],
    ['XML without its declaration line', { xml: '<channels>\n</channels>\n' }],
    ['a site name over 128 bytes', { sites: [{ site: 'x'.repeat(129), channels: 1 }] }],
  ])('refuses %s', async (_name, over) => {
    const core = fakeGuideCore({ guide_grabber_channels: list(over) });
    await expect(exportGrabberChannels(core)).rejects.toThrow('Guide channel list is invalid.');
  });

  it('refuses a chosen path with a line break and writes nothing', async () => {
    const core = fakeGuideCore({ guide_grabber_channels: list(), 'plugin:dialog|save': '/tmp/a\nb.xml' });
    await expect(exportGrabberChannels(core)).rejects.toThrow('The chosen file location is invalid.');
    expect(core.named('plugin:fs|write_text_file')).toEqual([]);
  });
});
