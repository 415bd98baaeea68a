import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { callNative, invoke, isReplyRefusal, requestNative, type NativeBridge } from './bridge';
import { REPLY_CHECKS, type CommandName } from './commands';
import { ScanCheckpointSummaryValidationError } from './scan_summary';

const repository = (path: string) => readFileSync(new URL(`../../../${path}`, import.meta.url).pathname, 'utf8');

/** The names the core's command table registers: its handlers, and those answering "not-implemented". */
function coreCommands(): { handled: Set<string>; notImplemented: Set<string>; pendingListed: boolean; plugins: Set<string> } {
  const table = repository('src/lib/command_table.cpp');
  const pendingList = /kNotImplemented\s*(?:=\s*)?\{([^}]*)\}/.exec(table);
  const pending = pendingList?.[1] ?? '';
  const handlers = /kHandlers\[\] = \{([\s\S]*?)\n\};/.exec(table)?.[1] ?? '';
  const plugins = repository('src/shell/plugin_calls.cpp');
  return {
    handled: new Set([...handlers.matchAll(/\{"([a-z0-9_]+)", &/g)].map((match) => match[1]!)),
    notImplemented: new Set([...pending.matchAll(/"([a-z0-9_]+)"/g)].map((match) => match[1]!)),
    pendingListed: pendingList !== null,
    plugins: new Set([...plugins.matchAll(/call\.cmd == "(plugin:[a-z]+\|[a-z_]+)"/g)].map((match) => match[1]!)),
  };
}

describe('the command map against the core', () => {
  const core = coreCommands();
  const mapped = Object.keys(REPLY_CHECKS);

  it('names only commands the core registers', () => {
    // A broken reading of the table would make every name look missing, or none.
    // Names move from the pending list to the handlers as they are built; together they stay the
    // table. The pending list is read even once it is empty.
    expect(core.handled.size).toBeGreaterThan(80);
    expect(core.pendingListed).toBe(true);
    expect(core.handled.size + core.notImplemented.size).toBeGreaterThan(230);
    expect(core.plugins.size).toBe(5);
    const known = (name: string) => core.handled.has(name) || core.notImplemented.has(name) || core.plugins.has(name);
    expect(mapped.filter((name) => !known(name))).toEqual([]);

    const unanswered = mapped.filter((name) => core.notImplemented.has(name));
    const unused = [...core.handled].filter((name) => !mapped.includes(name)).sort();
    console.info(`Commands the page calls that the core answers "not-implemented": ${unanswered.join(', ') || 'none'}`);
    console.info(`Commands the core handles that the page never calls (${unused.length}): ${unused.join(', ')}`);
  });
});

type Case = [command: CommandName, reply: unknown, args: Record<string, unknown>, outcome: string | { ok: unknown }];

const REVISION = '7';
const cases: Case[] = [
  ['read_record', 'text', { name: 'catalog' }, { ok: 'text' }],
  ['read_record', null, { name: 'catalog' }, { ok: null }],
  ['read_record', 42, { name: 'catalog' }, 'Saved record state is invalid.'],
  ['read_record', '\ud800', { name: 'catalog' }, 'Saved record state is invalid.'],
  ['read_record_pair', { catalog: null, preferences: null, health: null, catalogRevision: '0', healthRevision: '0' }, {},
    { ok: { catalog: null, preferences: null, health: null, catalogRevision: '0', healthRevision: '0' } }],
  ['read_record_pair', { catalog: null, preferences: null, health: null, catalogRevision: '09', healthRevision: '0' }, {},
    'Saved record state is invalid.'],
  ['read_record_pair', { catalog: null, preferences: null, catalogRevision: '0', healthRevision: '0' }, {}, 'Saved record state is invalid.'],
  ['read_scan_health', { health: null, catalogRevision: '0', healthRevision: '0', extra: 1 }, {}, 'Saved scan health snapshot is invalid.'],
  ['read_guide_capture', { catalog: 1, preferences: null, catalogRevision: '0' }, {}, 'Saved program guide snapshot is invalid.'],
  ['write_record_receipt', { committed: true, catalogRevision: REVISION, healthRevision: REVISION }, { name: 'x', contents: '' },
    { ok: { committed: true, catalogRevision: REVISION, healthRevision: REVISION } }],
  ['write_record_receipt', { committed: false, catalogRevision: REVISION, healthRevision: REVISION }, { name: 'x', contents: '' },
    'Storage did not return a durable commit receipt.'],
  ['write_health', { committed: true, catalogRevision: REVISION, healthRevision: '9223372036854775808' }, {}, 'Saved revision is invalid.'],
  // A pair write that carried a checkpoint mutation needs the checkpoint revision back, and only then.
  ['write_record_pair', { committed: true, catalogRevision: REVISION, healthRevision: REVISION }, { scanCheckpoint: { kind: 'save' } },
    'Storage did not return a durable commit receipt.'],
  ['write_record_pair', { committed: true, catalogRevision: REVISION, healthRevision: REVISION, checkpointRevision: REVISION }, {},
    'Storage did not return a durable commit receipt.'],
  ['discard_scan_checkpoint', { committed: true, catalogRevision: REVISION, healthRevision: REVISION }, {},
    'Scan progress reset was not confirmed.'],
  ['read_scan_checkpoint', { checkpoint: null, checkpointStatus: 'valid', jobId: null, checkpointRevision: '0', catalogRevision: '0' }, {},
    'Saved scan checkpoint could not be read.'],
  ['read_scan_checkpoint', { checkpoint: null, checkpointStatus: 'absent', jobId: 'https://job', checkpointRevision: '0', catalogRevision: '0' }, {},
    'Saved scan checkpoint could not be read.'],
  // Unexpected capabilities switch the features off rather than failing.
  ['scan_checkpoint_capabilities', { schemaVersion: 1, advance: 1, packedReference: 2 }, {}, { ok: { advance: false, packedReference: false } }],
  ['scan_checkpoint_capabilities', { schemaVersion: 1, advance: 1, packedReference: 3 }, {}, { ok: { advance: true, packedReference: true } }],
  ['vpn_status', { connected: true, name: 'Office\u0085' }, {}, 'VPN status reply is invalid.'],
  ['vpn_status', { connected: 'yes' }, {}, 'VPN status reply is invalid.'],
  ['vpn_status', { connected: true, name: 'Office' }, {}, { ok: { connected: true, name: 'Office' } }],
  // Voice search: a Windows core never offers a service; a transcript belongs to its own request.
  ['speech_capabilities', { platform: 'windows', onDeviceAvailable: true, serviceAvailable: true, permissionGranted: true, cloudConsentRequired: true },
    {}, 'speech-provider-unavailable'],
  ['speech_capabilities', { platform: 'windows', onDeviceAvailable: true, serviceAvailable: false, permissionGranted: true, cloudConsentRequired: true },
    {}, { ok: { platform: 'windows', onDeviceAvailable: true, serviceAvailable: false, permissionGranted: true, cloudConsentRequired: true } }],
  ['speech_capabilities', { platform: 'linux', onDeviceAvailable: true, serviceAvailable: true, permissionGranted: true, cloudConsentRequired: true },
    {}, 'speech-provider-unavailable'],
  ['speech_capabilities', { platform: 'linux', onDeviceAvailable: false, serviceAvailable: false, permissionGranted: true, cloudConsentRequired: false },
    {}, 'speech-provider-unavailable'],
  ['speech_start', { requestId: 'other', text: 'news', provider: 'windows-sapi-local', cloudPossible: false },
    { requestId: 'mine', language: 'en-US', allowCloud: false }, 'speech-provider-unavailable'],
  ['speech_start', { requestId: 'mine', text: 'x'.repeat(513), provider: 'windows-sapi-local', cloudPossible: false },
    { requestId: 'mine', language: 'en-US', allowCloud: false }, 'speech-provider-unavailable'],
  ['speech_start', { requestId: 'mine', text: 'news', provider: 'android-system-service', cloudPossible: true },
    { requestId: 'mine', language: 'en-US', allowCloud: false }, 'speech-provider-unavailable'],
  ['speech_start', { requestId: 'mine', text: ' news ', provider: 'windows-sapi-local', cloudPossible: false },
    { requestId: 'mine', language: 'en-US', allowCloud: false },
    { ok: { requestId: 'mine', text: ' news ', provider: 'windows-sapi-local', cloudPossible: false } }],
  ['renderer_recovery_bootstrap', { schemaVersion: 2, recoveredRenderer: false }, {}, 'Renderer recovery status is unavailable.'],
  ['retry_storage', { retryReady: true }, {}, 'Storage retry was not confirmed.'],
  ['choose_storage_directory', { dataMode: 'explicit-directory', restartPersistent: false }, { path: '/x' }, 'Storage choice was not committed'],
  ['device_capabilities', {}, {}, 'Device capabilities are unavailable.'],
  ['runtime_info', { platform: 'beos', dataMode: 'default' }, {}, 'The native platform is unavailable.'],
  ['clear_diagnostic_events', { cleared: true, more: 1 }, {}, 'Event history could not be cleared. Retry when ready.'],
  ['read_viewing_settings', { schemaVersion: 1, hideAdult: true, accountBuffers: { short: 'fast' } }, {}, 'Viewing settings could not be read.'],
  ['plugin:app|version', 3, {}, 'invalid'],
  ['inspect_source_directory', { httpStatus: 200, json: [] }, { url: 'https://a.example' }, 'Source directory response is invalid.'],
  ['inspect_source_directory', { httpStatus: 304, json: {} }, { url: 'https://a.example' }, 'Source directory response is invalid.'],
  ['inspect_source_directory', { httpStatus: 200, json: { items: [] }, cache: 'hit' }, { url: 'https://a.example' }, { ok: { items: [] } }],
  ['record_channel_start', { schemaVersion: 1, slow: 'no' }, {}, 'Channel start receipt is invalid.'],
  ['record_channel_start', { schemaVersion: 1, slow: null }, {}, { ok: null }],
  ['scan_window_capabilities', { schemaVersion: 1, scanWindow: 1, maxChunks: 8 }, {}, { ok: null }],
  ['scan_batch_capabilities', { schemaVersion: 1, scanBatch: 1 }, {}, { ok: { schemaVersion: 1, scanBatch: 1 } }],
  ['scan_candidate_manifest_capabilities', { schemaVersion: 1, candidateManifest: 2 }, {}, { ok: false }],
  ['fetch_media_bytes', { status: 200 }, {}, 'media-frame-invalid'],
  ['read_media_stream', new Uint8Array([1, 0, 0, 0]), {}, { ok: new Uint8Array([1, 0, 0, 0]) }],
  // Acknowledgements are JSON null and nothing else; counts and event ids are non-negative integers.
  ['acknowledge_cleanup', null, {}, { ok: null }],
  ['set_fullscreen', undefined, { enabled: true }, 'The core answered a command with an unexpected reply.'],
  ['close_media_session', {}, { sessionId: 'p' }, 'The core answered a command with an unexpected reply.'],
  ['cancel_catalog_query', false, { requestId: 'r' }, 'The core answered a command with an unexpected reply.'],
  ['record_discovery_unavailable', 3, { entries: [] }, { ok: 3 }],
  ['record_discovery_unavailable', '3', { entries: [] }, 'The core answered a command with an unexpected reply.'],
  ['plugin:event|listen', -1, {}, 'The core answered a command with an unexpected reply.'],
  ['plugin:event|listen', 1.5, {}, 'The core answered a command with an unexpected reply.'],
  ...sharingCases(),
];

function sharingCases(): Case[] {
  const bad = 'The sharing service answered with an unexpected reply.';
  const code = 'e'.repeat(64);
  const start = { bindAddress: '192.168.1.2', port: 8443, certPath: '/c', keyPath: '/k', allowHttp: false };
  return [
    ['start_server', { address: 'https://192.168.1.2:8443', pairingSecret: code }, start, { ok: { address: 'https://192.168.1.2:8443', pairingSecret: code } }],
    ['start_server', { address: 'http://192.168.1.2:8443', pairingSecret: code }, start, bad],
    ['start_server', { address: 'https://192.168.1.2:8443', pairingSecret: code.toUpperCase() }, start, bad],
    ['start_server', { address: 'https://192.168.1.2:8443', pairingSecret: code, more: 1 }, start, bad],
    ['sharing_publish', { revision: 1, mediaId: code }, { url: 'https://a.test/x.m3u8', generation: 1 }, { ok: { revision: 1, mediaId: code } }],
    ['sharing_publish', { revision: 0, mediaId: code }, { url: 'https://a.test/x.m3u8', generation: 1 }, bad],
    ['sharing_selection_changed', null, { generation: 4 }, { ok: null }],
    ['sharing_selection_changed', { generation: 4, publicationRevision: 0 }, { generation: 4 }, { ok: { generation: 4, publicationRevision: 0 } }],
    ['sharing_selection_changed', { generation: 3, publicationRevision: 2 }, { generation: 4 }, bad],
    ['sharing_invite', code, { controller: false, channelIds: [], channelLabels: [] }, { ok: code }],
    ['sharing_invite', 'short', { controller: false, channelIds: [], channelLabels: [] }, bad],
    ['sharing_viewers', [code], {}, { ok: [code] }],
    ['sharing_viewers', [code, code], {}, bad],
    ['next_remote_control', null, {}, { ok: null }],
    ['next_remote_control', { commandId: code, sequence: 1, revision: 0, action: 'pause' }, {}, { ok: { commandId: code, sequence: 1, revision: 0, action: 'pause' } }],
    ['next_remote_control', { commandId: 'x', action: 'pause' }, {}, bad],
    ['remote_control_active', true, { commandId: code }, { ok: true }],
    ['remote_control_allows', 'true', { commandId: code, channelId: 'a' }, bad],
    ['acknowledge_remote_control', null, { commandId: code, applied: true }, { ok: null }],
  ];
}

const HASH = 'a'.repeat(64);
const MANIFEST = { schemaVersion: 1, manifestId: 'm-1', manifestRevision: '1', jobId: 'job', reviewDigest: HASH, candidateCount: 2, nextIndex: 0 };
const SNAPSHOT = { schemaVersion: 1, snapshotId: 'b'.repeat(64), sourceId: 's', sourceRevision: '4', nextIndex: 0, entryCount: 5 };
const EQUIVALENTS = { channelId: 'c1', catalogRevision: '4', candidates: ['c1', 'c2'], validUntilMs: 60_000 };
const TRACE = { schemaVersion: 1, version: '1.0', build: 1, platform: 'linux', active: true, startedAtMs: 0, untilMs: 900_000, droppedEvents: 0, records: [] };
const RECOVERY = { platform: 'linux', available: true, state: 'failed', errorCategory: 'busy', explicitEnvironment: false };
const request = { request: {} };

// Replies the callers used to read themselves: a missing member, an extra member, a wrong type.
const movedCases: Case[] = [
  ['read_scan_commit_revisions', { schemaVersion: 1, catalogRevision: '4', healthRevision: '3' }, {},
    { ok: { catalogRevision: '4', healthRevision: '3' } }],
  ['read_scan_commit_revisions', { schemaVersion: 1, catalogRevision: '4' }, {},
    'The compact scan commit contract is invalid. Retry the scan; your saved channels are retained.'],
  ['read_scan_commit_revisions', { schemaVersion: 1, catalogRevision: 4, healthRevision: '3' }, {}, 'Saved revision is invalid.'],
  ['begin_scan_candidate_manifest', MANIFEST, request, { ok: MANIFEST }],
  ['begin_scan_candidate_manifest', { ...MANIFEST, status: 'open' }, request, 'Saved scan candidates could not be safely stored or read.'],
  ['begin_scan_candidate_manifest', { ...MANIFEST, candidateCount: '2' }, request, 'Saved scan candidates could not be safely stored or read.'],
  ['seal_scan_candidate_manifest', { committed: true, catalogRevision: '4', healthRevision: '3' }, request,
    'Storage did not return a durable commit receipt.'],
  ['open_scan_resume_plan', { schemaVersion: 1 }, request, 'Native bounded scan resume response refused.'],
  ['probe_scan_resume_candidate', { channelId: 'k', sourceId: 's', fingerprint: 'f', platform: 'linux', observedAt: '1',
    evidence: { kind: 'timeout' }, verdict: 'TimedOut' }, request, 'Native bounded scan resume response refused.'],
  ['close_scan_resume_plan', null, request, { ok: null }],
  ['release_scan_resume_candidates', { released: 1 }, request, 'Native bounded scan resume response refused.'],
  ['begin_source_snapshot', SNAPSHOT, request, { ok: SNAPSHOT }],
  ['append_source_snapshot', { ...SNAPSHOT, staged: 1 }, request, 'Local source snapshot response could not be admitted.'],
  ['promote_source_snapshot', { schemaVersion: 1, committed: true, sourceId: 's', sourceRevision: '5', added: 1, changed: 0,
    unchanged: 0, removed: 0, duplicates: 0 }, request, 'Local source snapshot response could not be admitted.'],
  ['cancel_source_cleanup', { schemaVersion: 1, canceled: true }, request, { ok: null }],
  ['cancel_source_cleanup', { schemaVersion: 1, canceled: 'yes' }, request, 'Automatic source cleanup could not be confirmed.'],
  ['inspect_source', { kind: 'hls', mime: 'Application/X-MPEGURL; charset=utf-8' }, { url: 'https://a.example', allowHttp: false },
    { ok: { kind: 'hls', mime: 'application/x-mpegurl' } }],
  ['inspect_source', { kind: 'hls', text: 7 }, { url: 'https://a.example', allowHttp: false }, 'The source inspection reply is invalid.'],
  ['inspect_health_source', { status: 200, kind: 'media', extra: 1 }, { url: 'https://a.example', allowHttp: false, budgetMs: 20_000 },
    'The native health response is invalid.'],
  ['fetch_playlist', 'text', { url: 'https://a.example', allowHttp: false }, { ok: 'text' }],
  ['fetch_playlist', { text: 'x' }, { url: 'https://a.example', allowHttp: false }, 'Information unavailable.'],
  ['equivalent_live_channels', EQUIVALENTS, { query: { channelId: 'c1', catalogRevision: '4' } }, { ok: EQUIVALENTS }],
  ['equivalent_live_channels', { ...EQUIVALENTS, more: 1 }, { query: { channelId: 'c1', catalogRevision: '4' } }, 'Invalid equivalent feed set.'],
  ['equivalent_live_channels', { ...EQUIVALENTS, candidates: ['c2', 'c1'] }, { query: { channelId: 'c1', catalogRevision: '4' } },
    'Invalid equivalent feed set.'],
  ['equivalent_live_channels', { ...EQUIVALENTS, validUntilMs: '60000' }, { query: { channelId: 'c1', catalogRevision: '4' } },
    'Invalid equivalent feed set.'],
  ['mutate_catalog_group', { schemaVersion: 1, committed: true, catalogRevision: '4', viewRevision: '2' }, request,
    'Group write acknowledgment is invalid.'],
  // The trace answers a report for its actions and an acknowledgement for a record.
  ['playback_trace', TRACE, { request: { action: 'read' } }, { ok: TRACE }],
  ['playback_trace', { ...TRACE, records: undefined }, { request: { action: 'read' } }, 'Playback diagnostics report is invalid.'],
  ['playback_trace', TRACE, { request: { action: 'record', record: {} } }, 'Playback diagnostics report is invalid.'],
  ['playback_trace', { active: false, recorded: true }, { request: { action: 'record', record: {} } }, { ok: { active: false, recorded: true } }],
  ['playback_trace', { active: 'no', recorded: true }, { request: { action: 'record', record: {} } }, 'Playback diagnostics report is invalid.'],
  ['open_media_stream', { status: 200 }, {}, 'media-frame-invalid'],
  ['storage_recovery_status', RECOVERY, {}, { ok: RECOVERY }],
  ['storage_recovery_status', { ...RECOVERY, errorCategory: undefined }, {}, 'Storage recovery status is unavailable.'],
  ['storage_recovery_status', { ...RECOVERY, platform: 'browser' }, {}, 'Storage recovery status is unavailable.'],
  ['storage_recovery_status', { ...RECOVERY, available: 'true' }, {}, 'Storage recovery status is unavailable.'],
  ['open_donation', { opened: true }, { target: 'x' }, 'The core answered a command with an unexpected reply.'],
  ['open_donation', { opened: true, target: 'github' }, { target: 'github' }, { ok: { opened: true, target: 'github' } }],
  ['open_donation', { opened: true, target: 'coffee' }, { target: 'github' }, 'The core answered a command with an unexpected reply.'],
  ['update_download', { version: '0.1.34', bytes: 5, verified: true }, { version: '0.1.34' }, { ok: { version: '0.1.34', bytes: 5, verified: true } }],
  ['update_download', { version: '0.1.34', bytes: 5, verified: false }, { version: '0.1.34' }, 'update-download-mismatch'],
  ['update_install', { installerOpened: 'yes', restartRequired: true }, { version: '0.1.34' }, { ok: { installerOpened: false, restartRequired: true } }],
  ['update_cancel', null, {}, { ok: null }],
  ['retry_storage', { retryReady: true, dataMode: 'default', more: 1 }, {}, 'Storage retry was not confirmed.'],
  ['device_capabilities', { isTelevision: false }, {}, 'Device capabilities are unavailable.'],
  ['device_capabilities', { isTelevision: false, nativeEmbeddedPlayback: true }, {}, { ok: { isTelevision: false, nativeEmbeddedPlayback: true } }],
  ['runtime_info', { platform: 'linux' }, {}, 'The native platform is unavailable.'],
  ['runtime_info', { platform: 'linux', dataMode: 'explicit-directory' }, {}, { ok: { platform: 'linux', dataMode: 'explicit-directory' } }],
];

describe('reply checks', () => {
  it.each(cases)('%s answering %j', async (command, reply, args, outcome) => {
    const bridge: NativeBridge = { invoke: async () => reply };
    const call = callNative(bridge, command, args as never);
    if (typeof outcome === 'string') {
      const error = await call.catch((thrown: unknown) => thrown);
      expect(error).toEqual(new Error(outcome));
      expect(isReplyRefusal(error)).toBe(true);
    } else {
      await expect(call).resolves.toEqual(outcome.ok);
    }
  });

  // Their errors are often the callers' own classes: the message is what the page shows.
  it.each(movedCases)('%s answering %j', async (command, reply, args, outcome) => {
    const call = callNative({ invoke: async () => reply }, command, args as never);
    if (typeof outcome === 'string') {
      const error = await call.catch((thrown: unknown) => thrown);
      expect((error as Error).message).toBe(outcome);
      expect(isReplyRefusal(error)).toBe(true);
    } else {
      await expect(call).resolves.toEqual(outcome.ok);
    }
  });

  it('runs the check in the request wrapper with the arguments as sent, before the caller reads further', async () => {
    const bridge: NativeBridge = { invoke: async () => ({ committed: true, catalogRevision: '1', healthRevision: '1' }), idFactory: () => 'id' };
    const read: unknown[] = [];
    await expect(requestNative(bridge, 'write_record_pair', { catalog: '', preferences: '', scanCheckpoint: { kind: 'save' } }, {
      durable: true,
      validate: (receipt) => read.push(receipt),
    })).rejects.toThrow('Storage did not return a durable commit receipt.');
    expect(read).toEqual([]);
  });

  it('refuses a saved scan summary with the summary error, which the reader tells from a failed read', async () => {
    const summary = { schemaVersion: 1, checkpointStatus: 'valid', storedVersion: 3, total: 4, checked: 2, responded: 2, published: 2,
      unfinished: true, catalogRevision: '3', checkpointRevision: '5' };
    const args = { requestId: 'r' };
    await expect(callNative({ invoke: async () => summary }, 'read_scan_checkpoint_summary', args)).resolves.toEqual(summary);
    // Unfinished must agree with the counters.
    const error = await callNative({ invoke: async () => ({ ...summary, unfinished: false }) }, 'read_scan_checkpoint_summary', args)
      .catch((thrown: unknown) => thrown);
    expect(error).toBeInstanceOf(ScanCheckpointSummaryValidationError);
    expect(isReplyRefusal(error)).toBe(true);
  });

  it('leaves a failure of the call itself as the core gave it', async () => {
    const bridge: NativeBridge = { invoke: () => Promise.reject('storage-unavailable') };
    const error = await callNative(bridge, 'read_scan_health').catch((thrown: unknown) => thrown);
    expect(error).toBe('storage-unavailable');
    expect(isReplyRefusal(error)).toBe(false);
  });
});

// Never run: tsc checks that the map refuses what it does not know.
export function refusedByTheCompiler(): void {
  // @ts-expect-error a command the map does not name
  void invoke('no_such_command');
  // @ts-expect-error an argument the command does not take
  void invoke('read_record', { path: 'catalog' });
  // @ts-expect-error a required argument left out
  void invoke('set_viewing_active');
  // @ts-expect-error the reply is the checked type, not any value
  const version: number = await0(invoke('plugin:app|version'));
  void version;
}
declare function await0<T>(value: Promise<T>): T;
