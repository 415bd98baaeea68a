// The page's local storage, reached through this store alone. Each owner keeps its own keys and
// stored format (watch history, stream buffers, service addresses, the inline scan prompt); the
// store reads and writes their texts unchanged and tells subscribers which key changed. The keys
// and texts are users' saved data: they never change here.
import { Store } from './store';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The device kind remembered from the last start, so that the first paint already fits a television. */
export const DEVICE_KIND_KEY = 'zorv.deviceKind';
export type DeviceKind = 'tv' | 'personal';

export const STORAGE_UNAVAILABLE = 'Local storage is unavailable.';

/** The page's local storage; undefined where the page may not use it (a sandbox, a worker). */
function pageLocalStorage(): KeyValueStorage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export class SettingsStore implements KeyValueStorage {
  readonly #storage: () => KeyValueStorage | undefined;
  // A fresh record each write, so a second write of the same key is heard as well.
  readonly #changes = new Store<{ key: string } | undefined>(undefined);

  constructor(storage: () => KeyValueStorage | undefined = pageLocalStorage) {
    this.#storage = storage;
  }

  /** False where the page has no local storage; owners then keep their settings for the session only. */
  get available(): boolean {
    return this.#storage() !== undefined;
  }

  /** This store where the page has local storage, else undefined: for owners that treat the two apart. */
  ifAvailable(): KeyValueStorage | undefined {
    return this.available ? this : undefined;
  }

  /** The stored text or null; throws when storage is unavailable or refuses the read. */
  getItem(key: string): string | null {
    const storage = this.#storage();
    if (!storage) throw new Error(STORAGE_UNAVAILABLE);
    return storage.getItem(key);
  }

  /** Stores the text; throws when storage is unavailable or refuses it (full, private mode). */
  setItem(key: string, value: string): void {
    const storage = this.#storage();
    if (!storage) throw new Error(STORAGE_UNAVAILABLE);
    storage.setItem(key, value);
    this.#changes.set({ key });
  }

  /** Hears the key of every later write through this store. */
  subscribe(listener: (key: string) => void): () => void {
    return this.#changes.subscribe((change) => {
      if (change) listener(change.key);
    });
  }

  /** The remembered device kind; anything else stored (or no storage) reads as none. */
  deviceKind(): DeviceKind | undefined {
    let kind: string | null;
    try {
      kind = this.getItem(DEVICE_KIND_KEY);
    } catch {
      return undefined;
    }
    return kind === 'tv' || kind === 'personal' ? kind : undefined;
  }

  /** Remembers the device kind; a refused write only costs the next first paint its head start. */
  rememberDeviceKind(kind: DeviceKind): void {
    try {
      this.setItem(DEVICE_KIND_KEY, kind);
    } catch {
      // The device capabilities decide again on the next start.
    }
  }
}

/** The one settings store over the page's local storage. */
export const pageSettings = new SettingsStore();
