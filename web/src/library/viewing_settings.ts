// The viewing settings the core stores: whether adult channels are hidden and each provider
// account's buffer profile. Reads and writes run one after another on one chain, so a late read
// can never overwrite a newer write; every accepted reply replaces the current settings and is
// handed to every subscriber.
import { isReplyRefusal, requestNative, type CommandArgs, type NativeBridge } from '../native/bridge';
import {
  readViewingSettings,
  VIEWING_ACCOUNT_ID,
  VIEWING_BUFFERS,
  VIEWING_READ_FAILED,
  type BufferProfile,
  type ViewingSettings,
} from '../native/commands';

export type { BufferProfile, ViewingSettings };
export { readViewingSettings, VIEWING_READ_FAILED as READ_FAILED };

export const WRITE_FAILED = 'This setting could not be saved. Try again.';
export const NOT_INSTALLED = 'Settings require the installed application.';

const BUFFERS: readonly string[] = VIEWING_BUFFERS;
const ACCOUNT_ID = VIEWING_ACCOUNT_ID;

export class ViewingSettingsClient {
  // Until the first read adult channels stay hidden.
  private settings: ViewingSettings = { schemaVersion: 1, hideAdult: true, accountBuffers: {} };
  private chain: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<(settings: ViewingSettings) => void>();

  constructor(private readonly bridge: NativeBridge | undefined) {}

  current(): ViewingSettings {
    return this.settings;
  }

  bufferFor(accountId: string): BufferProfile {
    return this.settings.accountBuffers[accountId] ?? 'balanced';
  }

  subscribe(listener: (settings: ViewingSettings) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  load(signal?: AbortSignal): Promise<ViewingSettings> {
    return this.run('read_viewing_settings', {}, VIEWING_READ_FAILED, signal);
  }

  setHideAdult(hideAdult: boolean): Promise<ViewingSettings> {
    return this.run('write_viewing_settings', { request: { schemaVersion: 1, hideAdult } }, WRITE_FAILED);
  }

  setBuffer(accountId: string, buffer: BufferProfile): Promise<ViewingSettings> {
    if (!ACCOUNT_ID.test(accountId) || !BUFFERS.includes(buffer)) return Promise.reject(new Error(WRITE_FAILED));
    return this.run('write_viewing_settings', { request: { schemaVersion: 1, accountId, buffer } }, WRITE_FAILED);
  }

  private run<K extends 'read_viewing_settings' | 'write_viewing_settings'>(
    command: K, args: Omit<CommandArgs<K>, 'requestId'>, failure: string, signal?: AbortSignal,
  ): Promise<ViewingSettings> {
    const bridge = this.bridge;
    if (!bridge) return Promise.reject(new Error(NOT_INSTALLED));
    const step = async () => {
      let settings: ViewingSettings;
      try {
        // A write answers the record as stored after it; a reply of another shape fails as a read.
        settings = await requestNative<'read_viewing_settings' | 'write_viewing_settings', ViewingSettings>(
          bridge, command, args, signal ? { signal } : {});
      } catch (error) {
        if (isReplyRefusal(error)) throw error;
        throw new Error(failure);
      }
      this.settings = settings;
      for (const listener of this.listeners) listener(settings);
      return settings;
    };
    const result = this.chain.then(step, step);
    this.chain = result.catch(() => undefined);
    return result;
  }
}
