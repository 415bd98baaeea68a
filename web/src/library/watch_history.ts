// What the user watched, per scope (the free catalog, or one provider account), newest first, in
// the page's local storage. Changes run one after another; the document is read on first use and
// written only when a scope's entries changed. A document that breaks any rule is refused whole.
import { pageSettings } from '../records/settings_store';

export type HistoryScope = { kind: 'free' } | { kind: 'paid'; accountId: string };

export interface HistoryEntry {
  id: string;
  watchedAtMs: number;
}

interface ScopeEntries {
  scope: string;
  entries: HistoryEntry[];
}

interface HistoryDocument {
  schemaVersion: 1;
  scopes: ScopeEntries[];
}

export const HISTORY_KEY = 'zorv.watch-history.v1';
const MAX_DOCUMENT_BYTES = 2_097_152;
const MAX_SCOPES = 32;
const MAX_ENTRIES = 256;
const MAX_ID_BYTES = 16_384;

export const HISTORY_UNAVAILABLE = 'Watch history could not be saved or loaded.';
export const HISTORY_INVALID = 'Watch history is invalid.';

const ACCOUNT_ID = /^[0-9a-f]{32}$/;
const ACCOUNT_CHANNEL = /^account-[0-9a-f]{32}-[0-9a-f]{64}$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** A history id, in the free scope or in the scope of one account ("paid:" and its id). */
export function historyIdValid(id: unknown, scope: string): id is string {
  if (typeof id !== 'string' || id.trim() === '' || CONTROL.test(id) || id.includes('://')) return false;
  if (/^(?:data|file):/i.test(id)) return false;
  const bytes = utf8Bytes(id);
  if (bytes < 1 || bytes > MAX_ID_BYTES) return false;
  if (scope === 'free') return !ACCOUNT_CHANNEL.test(id);
  return id.startsWith(`account-${scope.slice('paid:'.length)}-`) && ACCOUNT_CHANNEL.test(id);
}

/** The stored name of a scope; throws the invalid text for anything but the two kinds. */
export function scopeName(scope: unknown): string {
  if (typeof scope === 'object' && scope !== null) {
    const s = scope as Record<string, unknown>;
    const keys = Object.keys(s).sort().join(',');
    if (s['kind'] === 'free' && keys === 'kind') return 'free';
    if (s['kind'] === 'paid' && keys === 'accountId,kind' && typeof s['accountId'] === 'string' && ACCOUNT_ID.test(s['accountId'])) {
      return `paid:${s['accountId']}`;
    }
  }
  throw new Error(HISTORY_INVALID);
}

function exactKeys(value: unknown, keys: string[]): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => own.includes(key));
}

function validScopeName(name: unknown): name is string {
  return name === 'free' || (typeof name === 'string' && name.startsWith('paid:') && ACCOUNT_ID.test(name.slice(5)));
}

/** The document of a stored text, or the invalid error. */
export function parseHistory(text: string): HistoryDocument {
  const invalid = (): never => { throw new Error(HISTORY_INVALID); };
  if (utf8Bytes(text) > MAX_DOCUMENT_BYTES) invalid();
  let value: unknown;
  try { value = JSON.parse(text); } catch { return invalid(); }
  if (!exactKeys(value, ['schemaVersion', 'scopes']) || value['schemaVersion'] !== 1) invalid();
  const scopes = (value as Record<string, unknown>)['scopes'];
  if (!Array.isArray(scopes) || scopes.length > MAX_SCOPES) invalid();
  const names = new Set<string>();
  for (const scope of scopes as unknown[]) {
    if (!exactKeys(scope, ['scope', 'entries']) || !validScopeName(scope['scope']) || names.has(scope['scope'])) invalid();
    const name = (scope as { scope: string }).scope;
    names.add(name);
    const entries = (scope as Record<string, unknown>)['entries'];
    if (!Array.isArray(entries) || entries.length > MAX_ENTRIES) invalid();
    const ids = new Set<string>();
    for (const entry of entries as unknown[]) {
      if (!exactKeys(entry, ['id', 'watchedAtMs'])) return invalid();
      const { id, watchedAtMs: at } = entry;
      if (!historyIdValid(id, name) || ids.has(id)) invalid();
      if (typeof at !== 'number' || !Number.isSafeInteger(at) || at < 0) invalid();
      ids.add(id as string);
    }
  }
  return value as unknown as HistoryDocument;
}

export interface HistoryStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type HistoryListener = () => void;

export class WatchHistoryStore {
  private document: HistoryDocument | undefined;
  private queue: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<HistoryListener>();

  constructor(
    private readonly storage: () => HistoryStorage | undefined = () => pageSettings.ifAvailable(),
    private readonly now: () => number = Date.now,
  ) {}

  get loaded(): boolean {
    return this.document !== undefined;
  }

  load(): Promise<void> {
    return this.enqueue(() => void this.read());
  }

  /** The scope's entries, newest first; empty before the store has loaded. */
  get(scope: HistoryScope): HistoryEntry[] {
    const name = scopeName(scope);
    return (this.document?.scopes.find((s) => s.scope === name)?.entries ?? []).map((entry) => ({ ...entry }));
  }

  ids(scope: HistoryScope): string[] {
    return this.get(scope).map((entry) => entry.id);
  }

  record(scope: HistoryScope, id: string): Promise<void> {
    return this.change(scope, id, (entries, at) => [{ id, watchedAtMs: at }, ...entries.filter((e) => e.id !== id)].slice(0, MAX_ENTRIES));
  }

  remove(scope: HistoryScope, id: string): Promise<void> {
    return this.change(scope, id, (entries) => entries.filter((entry) => entry.id !== id));
  }

  clear(scope: HistoryScope): Promise<void> {
    return this.change(scope, undefined, () => []);
  }

  /** Waits for every change queued so far. */
  async settle(): Promise<void> {
    await this.queue.catch(() => undefined);
  }

  subscribe(listener: HistoryListener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private enqueue<T>(work: () => T | Promise<T>): Promise<T> {
    const step = this.queue.then(work, work);
    this.queue = step.catch(() => undefined);
    return step;
  }

  private read(): HistoryDocument {
    if (this.document) return this.document;
    let text: string | null;
    try {
      const storage = this.storage();
      if (!storage) throw new Error('no storage');
      text = storage.getItem(HISTORY_KEY);
    } catch {
      throw new Error(HISTORY_UNAVAILABLE);
    }
    this.document = text === null ? { schemaVersion: 1, scopes: [] } : parseHistory(text);
    return this.document;
  }

  private change(
    scope: HistoryScope,
    id: string | undefined,
    update: (entries: HistoryEntry[], at: number) => HistoryEntry[],
  ): Promise<void> {
    return this.enqueue(() => {
      const name = scopeName(scope);
      if (id !== undefined && !historyIdValid(id, name)) throw new Error(HISTORY_INVALID);
      const at = this.now();
      if (!Number.isSafeInteger(at) || at < 0) throw new Error(HISTORY_INVALID);
      const current = this.read();
      const existing = current.scopes.find((s) => s.scope === name);
      const before = existing?.entries ?? [];
      const after = update(before, at);
      if (JSON.stringify(after) === JSON.stringify(before)) return;
      if (!existing && current.scopes.length >= MAX_SCOPES) throw new Error(HISTORY_UNAVAILABLE);
      const others = current.scopes.filter((s) => s.scope !== name);
      const scopes = after.length === 0 ? others
        : existing ? current.scopes.map((s) => (s.scope === name ? { scope: name, entries: after } : s))
        : [...others, { scope: name, entries: after }];
      const next: HistoryDocument = { schemaVersion: 1, scopes };
      const text = JSON.stringify(next);
      try {
        if (utf8Bytes(text) > MAX_DOCUMENT_BYTES) throw new Error('too large');
        const storage = this.storage();
        if (!storage) throw new Error('no storage');
        storage.setItem(HISTORY_KEY, text);
      } catch {
        this.document = undefined;
        throw new Error(HISTORY_UNAVAILABLE);
      }
      this.document = next;
      for (const listener of [...this.listeners]) {
        try { listener(); } catch { /* a listener's failure is its own */ }
      }
    });
  }
}
