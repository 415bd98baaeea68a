// The viewing settings the core stores: whether adult channels are hidden and each provider
// account's buffer profile. Reads and writes run one after another on one chain, so a late read
// can never overwrite a newer write; every accepted reply replaces the current settings and is
// handed to every subscriber.
import { requestNative, type NativeBridge } from '../native/bridge';
import { isRecord } from '../records/json_admission';
import { Store } from '../records/store';

export type BufferProfile = 'fast' | 'balanced' | 'smooth';

export interface ViewingSettings {
  schemaVersion: 1;
  hideAdult: boolean;
  accountBuffers: Record<string, BufferProfile>;
}

export const READ_FAILED = 'Viewing settings could not be read.';
export const WRITE_FAILED = 'This setting could not be saved. Try again.';
export const NOT_INSTALLED = 'Settings require the installed application.';

const BUFFERS: readonly string[] = ['fast', 'balanced', 'smooth'];
const ACCOUNT_ID = /^[0-9a-f]{32}$/;

/** The core's reply, checked member by member; anything else is a failed read. */
export function readViewingSettings(value: unknown): ViewingSettings {
  if (!isRecord(value)) throw new Error(READ_FAILED);
  const keys = Object.keys(value);
  if (keys.length !== 3 || value.schemaVersion !== 1 || typeof value.hideAdult !== 'boolean') {
    throw new Error(READ_FAILED);
  }
  const buffers = value.accountBuffers;
  if (!isRecord(buffers)) throw new Error(READ_FAILED);
  const accountBuffers: Record<string, BufferProfile> = {};
  for (const [account, buffer] of Object.entries(buffers)) {
    if (!ACCOUNT_ID.test(account) || typeof buffer !== 'string' || !BUFFERS.includes(buffer)) {
      throw new Error(READ_FAILED);
    }
    accountBuffers[account] = buffer as BufferProfile;
  }
  return { schemaVersion: 1, hideAdult: value.hideAdult, accountBuffers };
}

export class ViewingSettingsClient {
  // Until the first read adult channels stay hidden.
  private readonly settings = new Store<ViewingSettings>({ schemaVersion: 1, hideAdult: true, accountBuffers: {} });
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly bridge: NativeBridge | undefined) {}

  current(): ViewingSettings {
    return this.settings.get();
  }

  bufferFor(accountId: string): BufferProfile {
    return this.settings.get().accountBuffers[accountId] ?? 'balanced';
  }

  subscribe(listener: (settings: ViewingSettings) => void): () => void {
    return this.settings.subscribe(listener);
  }

  load(signal?: AbortSignal): Promise<ViewingSettings> {
    return this.run('read_viewing_settings', {}, READ_FAILED, signal);
  }

  setHideAdult(hideAdult: boolean): Promise<ViewingSettings> {
    return this.run('write_viewing_settings', { request: { schemaVersion: 1, hideAdult } }, WRITE_FAILED);
  }

  setBuffer(accountId: string, buffer: BufferProfile): Promise<ViewingSettings> {
    if (!ACCOUNT_ID.test(accountId) || !BUFFERS.includes(buffer)) return Promise.reject(new Error(WRITE_FAILED));
    return this.run('write_viewing_settings', { request: { schemaVersion: 1, accountId, buffer } }, WRITE_FAILED);
  }

  private run(command: string, args: Record<string, unknown>, failure: string, signal?: AbortSignal): Promise<ViewingSettings> {
    const bridge = this.bridge;
    if (!bridge) return Promise.reject(new Error(NOT_INSTALLED));
    const step = async () => {
      let reply: unknown;
      try {
        reply = await requestNative(bridge, command, args, { ...(signal ? { signal } : {}), validate: (value) => value });
      } catch {
        throw new Error(failure);
      }
      // A write answers the record as stored after it; a reply of another shape fails as a read.
      const settings = readViewingSettings(reply);
      this.settings.set(settings);
      return settings;
    };
    const result = this.chain.then(step, step);
    this.chain = result.catch(() => undefined);
    return result;
  }
}
