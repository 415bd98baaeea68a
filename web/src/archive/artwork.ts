// Title artwork: the images of the tiles in view and of the open title's hero, read from the core
// a few at a time and kept in a small cache. Entries are keyed by the storage scope, the library
// revision and the title, so a read of another scope or revision is never shown; the least
// recently used entries go first, except the open title's hero.
import type { Artwork } from './catalog_client';

export const ARTWORK_ENTRIES = 8;
export const ARTWORK_BYTES = 4_194_304;
/** What a read in flight counts against the byte budget: the largest artwork there is. */
export const IN_FLIGHT_BYTES = 524_288;
export const ARTWORK_QUEUE = 24;
export const ARTWORK_RUNNING = 2;

export interface ArtworkKey {
  scope: string;
  revision: string;
  titleRef: string;
}

export type ReadArtwork = (titleRef: string, revision: string, signal: AbortSignal) => Promise<Artwork | null>;
/** Hands a bound tile its image (a data address), or null when the title has none. */
export type Deliver = (dataUrl: string | null) => void;

export interface ArtworkSnapshot {
  entries: number;
  bytes: number;
  queued: number;
  running: number;
  bound: number;
  /** Cached titles, least recently used first. */
  titles: string[];
  hero: string | null;
}

interface Entry {
  key: string;
  titleRef: string;
  dataUrl: string;
  bytes: number;
}

interface Read {
  key: string;
  titleRef: string;
  revision: string;
  scope: string;
  abort: AbortController;
  running: boolean;
}

const keyOf = (key: ArtworkKey) => `${key.scope}\n${key.revision}\n${key.titleRef}`;

export class ArtworkLoader {
  /** Insertion order is recency order: the first entry is the least recently used. */
  readonly #cache = new Map<string, Entry>();
  /** Titles the core has no artwork for, under the same keys. */
  readonly #missing = new Set<string>();
  readonly #reads = new Map<string, Read>();
  /** Tile → the key it waits for or shows, and where its image goes. */
  readonly #bindings = new Map<object, { key: string; deliver: Deliver }>();
  #hero: string | null = null;
  #scope: string | null = null;

  constructor(private readonly read: ReadArtwork) {}

  /**
   * A tile came into view (or the hero opened): it gets the cached image at once, or a read is
   * queued for it while the queue has room.
   */
  want(tile: object, key: ArtworkKey, deliver: Deliver, hero = false): void {
    if (this.#scope !== key.scope) this.reset(key.scope);
    const id = keyOf(key);
    this.release(tile);
    this.#bindings.set(tile, { key: id, deliver });
    if (hero) this.#hero = id;
    const cached = this.#cache.get(id);
    if (cached) {
      this.#cache.delete(id);
      this.#cache.set(id, cached);
      return deliver(cached.dataUrl);
    }
    if (this.#missing.has(id)) return deliver(null);
    if (this.#reads.has(id)) return;
    const queued = [...this.#reads.values()].filter((read) => !read.running).length;
    if (queued >= ARTWORK_QUEUE) return;
    this.#reads.set(id, { key: id, titleRef: key.titleRef, revision: key.revision, scope: key.scope, abort: new AbortController(), running: false });
    this.#pump();
  }

  /** A tile left the view: its binding goes, and a read no other tile needs is canceled. */
  release(tile: object): void {
    const binding = this.#bindings.get(tile);
    if (!binding) return;
    this.#bindings.delete(tile);
    if (this.#hero === binding.key && ![...this.#bindings.values()].some((other) => other.key === binding.key)) this.#hero = null;
    if ([...this.#bindings.values()].some((other) => other.key === binding.key)) return;
    const read = this.#reads.get(binding.key);
    if (read) {
      read.abort.abort(new DOMException('Artwork no longer needed.', 'AbortError'));
      this.#reads.delete(binding.key);
      this.#pump();
    }
  }

  /** The hero of the open title is kept through evictions; null when no title is open. */
  setHero(key: ArtworkKey | null): void {
    this.#hero = key ? keyOf(key) : null;
  }

  /** A new scope or continuation: every read is canceled and nothing of the old one is kept. */
  reset(scope: string | null = null): void {
    for (const read of this.#reads.values()) read.abort.abort(new DOMException('Artwork canceled.', 'AbortError'));
    this.#reads.clear();
    this.#bindings.clear();
    this.#cache.clear();
    this.#missing.clear();
    this.#hero = null;
    this.#scope = scope;
  }

  snapshot(): ArtworkSnapshot {
    const reads = [...this.#reads.values()];
    return {
      entries: this.#cache.size,
      bytes: [...this.#cache.values()].reduce((sum, entry) => sum + entry.bytes, 0),
      queued: reads.filter((read) => !read.running).length,
      running: reads.filter((read) => read.running).length,
      bound: this.#bindings.size,
      titles: [...this.#cache.values()].map((entry) => entry.titleRef),
      hero: this.#hero === null ? null : (this.#hero.split('\n')[2] ?? null),
    };
  }

  #pump(): void {
    const reads = [...this.#reads.values()];
    let running = reads.filter((read) => read.running).length;
    for (const read of reads) {
      if (running >= ARTWORK_RUNNING) return;
      if (read.running) continue;
      read.running = true;
      running += 1;
      void this.#run(read);
    }
  }

  async #run(read: Read): Promise<void> {
    let artwork: Artwork | null | undefined;
    try {
      artwork = await this.read(read.titleRef, read.revision, read.abort.signal);
    } catch {
      artwork = undefined;
    }
    // Dropped when canceled, superseded or of another scope meanwhile.
    if (this.#reads.get(read.key) !== read || read.abort.signal.aborted || read.scope !== this.#scope) return;
    this.#reads.delete(read.key);
    if (artwork === null) this.#missing.add(read.key);
    if (artwork) this.#add({ key: read.key, titleRef: read.titleRef, dataUrl: artwork.dataUrl, bytes: artwork.byteLength });
    const shown = artwork ? artwork.dataUrl : null;
    for (const binding of this.#bindings.values()) {
      if (binding.key === read.key) binding.deliver(shown);
    }
    this.#pump();
  }

  /** Makes room (least recently used first, never the hero) and keeps the new entry. */
  #add(entry: Entry): void {
    const inFlight = [...this.#reads.values()].filter((read) => read.running).length * IN_FLIGHT_BYTES;
    const bytes = () => [...this.#cache.values()].reduce((sum, held) => sum + held.bytes, 0);
    for (const held of [...this.#cache.values()]) {
      if (this.#cache.size < ARTWORK_ENTRIES && bytes() + entry.bytes + inFlight <= ARTWORK_BYTES) break;
      if (held.key !== this.#hero) this.#cache.delete(held.key);
    }
    this.#cache.set(entry.key, entry);
  }
}
