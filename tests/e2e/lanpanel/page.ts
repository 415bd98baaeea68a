// The LAN sharing panel inside the settings dialog's frame, with a stand-in core and playback
// host, for the panel's end-to-end check and screenshots. `?core=refusing` answers
// "not-implemented" to every command, as a core without the share server does.
import '../../../web/src/styles.css';
import '../../../web/src/app/settings/settings.css';
import { SharingPanel } from '../../../web/src/sharing/panel';
import { SharingService, type HostSnapshot, type SharingCore, type SharingHost } from '../../../web/src/sharing/service';

const refusing = new URLSearchParams(location.search).get('core') === 'refusing';
const calls: Array<[string, unknown]> = [];
const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
  start_server: () => ({ address: 'https://192.168.1.20:8443', pairingSecret: '3f'.repeat(32) }),
  stop_server: () => null,
  sharing_selection_changed: (args) => ({ generation: args['generation'], publicationRevision: 0 }),
  sharing_publish: () => ({ revision: 1, mediaId: 'e'.repeat(64) }),
  sharing_invite: () => '7c'.repeat(32),
  sharing_viewers: () => ['a1'.repeat(32), 'b2'.repeat(32)],
  sharing_revoke: () => null,
  next_remote_control: () => new Promise((resolve) => setTimeout(() => resolve(null), 50)),
};
const core: SharingCore = async (command, args) => {
  calls.push([command, args]);
  const answer = answers[command];
  if (refusing || !answer) throw 'not-implemented';
  return answer(args as Record<string, unknown>) as never;
};
/** How often the panel read the host's channel list. */
const reads = { channels: 0 };
const snapshot: HostSnapshot = { generation: 1, muted: false, volume: 1, playback: { state: 'playing', selection: { id: 'ch-3', url: 'https://upstream.test/3.m3u8', mediaKind: 'hls' } } };
const host: SharingHost = {
  snapshot: () => snapshot,
  subscribe: () => () => undefined,
  channels: () => {
    reads.channels += 1;
    return Array.from({ length: 80 }, (_, i) => ({ id: `ch-${i}`, name: i % 3 ? `News channel ${i}` : `Film channel ${i}` }));
  },
  apply: () => Promise.reject(new Error('No remote control in this page.')),
  loadSettings: async () => ({ bindAddress: '192.168.1.20', port: 8443, certPath: '/home/user/.config/zorvex/lan.crt', keyPath: '/home/user/.config/zorvex/lan.key', allowHttp: false }),
  saveSettings: async () => undefined,
};
const panel = new SharingPanel(new SharingService(core, host, 'linux'), document.getElementById('sharing-settings') as HTMLElement);
Object.assign(window, { sharingCalls: calls, sharingPanel: panel, sharingReads: reads });
(document.getElementById('settings-dialog') as HTMLDialogElement).show();
