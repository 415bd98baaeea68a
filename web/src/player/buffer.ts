// Live buffering: each live start plays with a buffer profile, and the adaptive live buffer grows
// a per-channel target after every stall and remembers it for the channel's next start. A
// manual per-stream target (1 to 20 s) overrides it and is kept in the page's local storage.
import { sha256Hex } from '../records/digest';

export type BufferProfile = 'fast' | 'balanced' | 'smooth';

export type BufferPreference = { mode: 'auto' } | { mode: 'manual'; targetSeconds: number };

export type BufferCapability = 'controlled' | 'observe-only' | 'unavailable';

export interface LiveBufferStatus {
  incomingBitsPerSecond: number | null;
  bufferedSeconds: number | null;
  targetSeconds: number | null;
  mode: 'auto' | 'manual';
  capability: BufferCapability;
}

export const AUTO: BufferPreference = Object.freeze({ mode: 'auto' });

const START_TARGET: Record<BufferProfile, number> = { fast: 1, balanced: 3, smooth: 6 };
const CAP_SECONDS = 20;
export const HOLD_LIMIT_MS = 12_000;

export function profileOf(name: unknown): BufferProfile {
  return name === 'fast' || name === 'smooth' ? name : 'balanced';
}

/** Library settings of each profile (the MPEG-TS stash size in bytes). */
export const PROFILE_SETTINGS: Record<
  BufferProfile,
  { maxBufferLength: number; maxMaxBufferLength: number; liveSyncDurationCount?: number; stash: number }
> = {
  fast: { maxBufferLength: 10, maxMaxBufferLength: 20, liveSyncDurationCount: 2, stash: 524_288 },
  balanced: { maxBufferLength: 20, maxMaxBufferLength: 40, stash: 1_048_576 },
  smooth: { maxBufferLength: 45, maxMaxBufferLength: 90, liveSyncDurationCount: 5, stash: 3_145_728 },
};

function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && Object.getPrototypeOf(value) === Object.prototype;
}

function isManualTarget(value: unknown): value is number {
  return Number.isInteger(value) && (value as number) >= 1 && (value as number) <= CAP_SECONDS;
}

export function isBufferPreference(value: unknown): value is BufferPreference {
  if (!isPlainRecord(value)) return false;
  const keys = Object.keys(value);
  if (value['mode'] === 'auto') return keys.length === 1;
  return value['mode'] === 'manual' && keys.length === 2 && isManualTarget(value['targetSeconds']);
}

function inRange(value: unknown, low: number, high: number): boolean {
  return typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high;
}

/** A live buffer status as an engine reports it, or null when it breaks the rules. */
export function checkedLiveBufferStatus(value: unknown): LiveBufferStatus | null {
  if (!isPlainRecord(value)) return null;
  const keys = ['incomingBitsPerSecond', 'bufferedSeconds', 'targetSeconds', 'mode', 'capability'];
  if (Object.keys(value).length !== keys.length || !keys.every((key) => key in value)) return null;
  const { incomingBitsPerSecond, bufferedSeconds, targetSeconds, mode, capability } = value;
  if (incomingBitsPerSecond !== null && !inRange(incomingBitsPerSecond, 0, 1e12)) return null;
  if (bufferedSeconds !== null && !inRange(bufferedSeconds, 0, 604_800)) return null;
  if (targetSeconds !== null && !inRange(targetSeconds, 1, CAP_SECONDS)) return null;
  if (mode !== 'auto' && mode !== 'manual') return null;
  if (mode === 'manual' && !isManualTarget(targetSeconds)) return null;
  if (capability !== 'controlled' && capability !== 'observe-only' && capability !== 'unavailable') return null;
  return value as unknown as LiveBufferStatus;
}

// ---------------------------------------------------------------------------------------------
// Learned targets: the last automatic target per channel, for the page's lifetime.

const LEARNED_LIMIT = 64;
const learned = new Map<string, number>();

export function learnedTarget(key: string): number {
  return learned.get(key) ?? 0;
}

export function learnTarget(key: string, seconds: number): void {
  learned.delete(key);
  learned.set(key, seconds);
  while (learned.size > LEARNED_LIMIT) learned.delete(learned.keys().next().value as string);
}

export function forgetLearnedTargets(): void {
  learned.clear();
}

/** The channel key of the learned target: the performance key, else [id, url]. */
export function channelKey(selection: { id: string; url: string; performanceKey?: string }): string {
  return selection.performanceKey ?? JSON.stringify([selection.id, selection.url]);
}

function grow(target: number): number {
  return Math.min(CAP_SECONDS, Math.round(Math.max(target * 1.6, target + 2) * 10) / 10);
}

export class AdaptiveLiveBuffer {
  private current: number;
  private preference: BufferPreference = AUTO;
  private changes = 0;
  readonly holdLimitMs = HOLD_LIMIT_MS;

  constructor(profile: BufferProfile, learnedSeconds: number, preference?: BufferPreference) {
    this.current = Math.min(CAP_SECONDS, Math.max(START_TARGET[profile], learnedSeconds));
    if (preference && isBufferPreference(preference)) this.preference = preference;
  }

  get target(): number {
    return this.preference.mode === 'manual' ? this.preference.targetSeconds : this.current;
  }

  get mode(): 'auto' | 'manual' {
    return this.preference.mode;
  }

  setPreference(preference: unknown): boolean {
    if (!isBufferPreference(preference)) return false;
    this.preference = preference;
    this.changes += 1;
    return true;
  }

  /** True when a stall should grow the target (automatic mode). */
  stalled(): boolean {
    return this.preference.mode === 'auto';
  }

  /** Grows the target for a stall; the stall may later turn out to be a jumpable gap. */
  beginStall(): { target: number; reclassifyAsTransition(): boolean } {
    const before = this.current;
    if (this.preference.mode === 'auto') {
      this.current = grow(this.current);
      this.changes += 1;
    }
    const changesAfter = this.changes;
    let used = false;
    return {
      target: this.target,
      reclassifyAsTransition: () => {
        if (used || this.preference.mode !== 'auto' || this.changes !== changesAfter) return false;
        used = true;
        this.current = before;
        this.changes += 1;
        return true;
      },
    };
  }

  ready(bufferedSeconds: number): boolean {
    return bufferedSeconds >= this.target;
  }
}

// ---------------------------------------------------------------------------------------------
// Bitrate meter

interface Sample {
  at: number;
  bits: number;
  milliseconds: number;
}

const WINDOW_MS = 12_000;

export class BitrateMeter {
  private samples: Sample[] = [];

  constructor(private readonly now: () => number = () => performance.now()) {}

  transfer(bytes: number, milliseconds: number): void {
    if (!Number.isSafeInteger(bytes) || bytes < 1 || bytes > 2 ** 40) return;
    if (!Number.isFinite(milliseconds) || milliseconds < 1 || milliseconds > 120_000) return;
    this.add({ at: this.now(), bits: bytes * 8, milliseconds });
  }

  rate(bitsPerSecond: number): void {
    if (!Number.isFinite(bitsPerSecond) || bitsPerSecond <= 0 || bitsPerSecond > 1e12) {
      this.clear();
      return;
    }
    this.add({ at: this.now(), bits: bitsPerSecond, milliseconds: 1000 });
  }

  private add(sample: Sample): void {
    if (!this.prune(sample.at)) return;
    this.samples.push(sample);
    this.samples = this.samples.slice(-8);
  }

  /** Drops old samples; false (and cleared) when the clock is unusable. */
  private prune(now: number): boolean {
    if (!Number.isFinite(now) || now < 0 || this.samples.some((sample) => sample.at > now)) {
      this.clear();
      return Number.isFinite(now) && now >= 0;
    }
    this.samples = this.samples.filter((sample) => now - sample.at <= WINDOW_MS);
    return true;
  }

  read(): number | null {
    if (!this.prune(this.now()) || this.samples.length === 0) return null;
    const bits = this.samples.reduce((sum, sample) => sum + sample.bits, 0);
    const ms = this.samples.reduce((sum, sample) => sum + sample.milliseconds, 0);
    return bounded((bits * 1000) / ms);
  }

  readPayloadWindow(): number | null {
    const now = this.now();
    if (!this.prune(now) || this.samples.length === 0) return null;
    const bits = this.samples.reduce((sum, sample) => sum + sample.bits, 0);
    const earliest = Math.min(...this.samples.map((sample) => sample.at - sample.milliseconds));
    return bounded((bits * 1000) / (now - Math.max(now - WINDOW_MS, earliest)));
  }

  clear(): void {
    this.samples = [];
  }
}

function bounded(rate: number): number | null {
  return Number.isFinite(rate) && rate > 0 && rate <= 1e12 ? rate : null;
}

// ---------------------------------------------------------------------------------------------
// Stream buffer preferences: manual targets per stream, in local storage.

export const PREFERENCES_KEY = 'zorv.stream-buffer-preferences.v1';
const MAX_ENTRIES = 256;
const MAX_DOCUMENT_BYTES = 65_536;
const STORE_FAILED = 'Stream buffer preferences could not be saved or loaded.';
const INVALID = 'The stream buffer preference is invalid.';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const HEX64 = /^[0-9a-f]{64}$/;

function readDocument(text: string | null): Map<string, number> {
  if (text === null) return new Map();
  if (new TextEncoder().encode(text).length > MAX_DOCUMENT_BYTES) throw new Error(STORE_FAILED);
  const document: unknown = JSON.parse(text);
  if (!isPlainRecord(document) || Object.keys(document).length !== 2 || document['schemaVersion'] !== 1) {
    throw new Error(STORE_FAILED);
  }
  const entries = document['entries'];
  if (!Array.isArray(entries) || entries.length > MAX_ENTRIES) throw new Error(STORE_FAILED);
  const map = new Map<string, number>();
  for (const entry of entries) {
    if (
      !isPlainRecord(entry) ||
      Object.keys(entry).length !== 2 ||
      typeof entry['key'] !== 'string' ||
      !HEX64.test(entry['key']) ||
      map.has(entry['key']) ||
      !isManualTarget(entry['targetSeconds'])
    ) {
      throw new Error(STORE_FAILED);
    }
    map.set(entry['key'], entry['targetSeconds']);
  }
  return map;
}

export class StreamBufferPreferences {
  private entries: Map<string, number> | undefined;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly storage: () => KeyValueStorage | undefined) {}

  get loaded(): boolean {
    return this.entries !== undefined;
  }

  load(): Map<string, number> {
    if (this.entries) return this.entries;
    try {
      this.entries = readDocument(this.storage()?.getItem(PREFERENCES_KEY) ?? null);
    } catch {
      throw new Error(STORE_FAILED);
    }
    return this.entries;
  }

  get(key: string): BufferPreference {
    if (!HEX64.test(key)) throw new Error(INVALID);
    const target = this.load().get(key);
    return target === undefined ? AUTO : { mode: 'manual', targetSeconds: target };
  }

  set(key: string, preference: BufferPreference): Promise<BufferPreference> {
    if (!HEX64.test(key) || !isBufferPreference(preference)) return Promise.reject(new Error(INVALID));
    const step = this.chain.then(() => {
      const current = this.load();
      const next = new Map(current);
      if (preference.mode === 'auto') next.delete(key);
      else {
        if (!next.has(key) && next.size >= MAX_ENTRIES) {
          throw new Error('Stream buffer preferences are full. Reset an existing stream first.');
        }
        next.set(key, preference.targetSeconds);
      }
      const unchanged = next.size === current.size && [...next].every(([k, v]) => current.get(k) === v);
      if (!unchanged) {
        const text = JSON.stringify({
          schemaVersion: 1,
          entries: [...next].map(([entryKey, targetSeconds]) => ({ key: entryKey, targetSeconds })),
        });
        try {
          const storage = this.storage();
          if (!storage) throw new Error(STORE_FAILED);
          storage.setItem(PREFERENCES_KEY, text);
        } catch {
          this.entries = undefined;
          throw new Error(STORE_FAILED);
        }
        this.entries = next;
      }
      return this.get(key);
    });
    this.chain = step.catch(() => undefined);
    return step;
  }

  reset(key: string): Promise<BufferPreference> {
    return this.set(key, AUTO);
  }
}

/** The stream key of a selection, or undefined when it has no stable identity. */
export async function streamKeyOf(selection: {
  id: string;
  url: string;
  playMode?: string;
  liveBufferKey?: string;
}): Promise<string | undefined> {
  if (selection.liveBufferKey !== undefined) {
    return HEX64.test(selection.liveBufferKey) ? selection.liveBufferKey : undefined;
  }
  if (selection.playMode === 'on-demand') return undefined;
  if (selection.id.startsWith('account-') || selection.id.startsWith('archive-')) return undefined;
  let url: URL;
  try {
    url = new URL(selection.url);
  } catch {
    return undefined;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) return undefined;
  const address = url.href;
  if (new TextEncoder().encode(address).length > 16_384) return undefined;
  return sha256Hex(JSON.stringify(['stream-buffer-v1', 'free', address]));
}
