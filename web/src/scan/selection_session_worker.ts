// The selection session worker's side for a scan episode: it holds the episode's catalog, prepares each
// batch or window against its own copy and moves that copy forward only when the page reports
// the core's receipt, so every later batch sends a patch of the catalog the core really has.
import { isRevisionText } from '../native/bridge';
import { MAX_CATALOG_SOURCES, normalizeSource, validateCatalog, type CatalogDocument } from '../records/catalog_document';
import { admit } from '../records/json_admission';
import { reconcileIdentities, type ReconciliationScope } from '../sources/identity';
import { revisionSuccessor, SCAN_RECORD_LIMIT, type ScanWindowChunk } from './scan_commit';
import {
  checkPreparedWindow,
  checkWindowInput,
  prepareNativeBatch,
  withinWindowBound,
  WindowSizeError,
  type HealthReview,
  type PreparedBatch,
  type PreparedWindow,
  type ScopeEntry,
  type StagedSelection,
} from './selection_prepare';

export type SessionState = 'unbootstrapped' | 'ready' | 'preparing' | 'prepared' | 'quarantined' | 'disposed';

export interface SessionBootstrap {
  catalog: unknown;
  catalogRevision: string;
  scope: ScopeEntry[];
  reconciliationScopes: ReconciliationScope[];
}

export interface SessionReply {
  requestId: unknown;
  ok: boolean;
  value?: unknown;
  code?: string;
}

const REFUSED = 'selection-session-refused';
const CANCELED = 'canceled';

class Refusal extends Error {
  constructor(readonly code = REFUSED) {
    super(code);
  }
}

const refuse = (): never => {
  throw new Refusal();
};

interface Pending {
  kind: 'batch' | 'window';
  preparationId: string;
  catalog: CatalogDocument;
}

/** The episode's state machine; one handler per worker. Answers undefined where no reply is due. */
export function createSelectionSessionHandler(randomId: () => string = () => crypto.randomUUID()) {
  let state: SessionState = 'unbootstrapped';
  let catalog: CatalogDocument | undefined;
  let revision = '';
  let scope: ScopeEntry[] = [];
  let scopes = new Map<string, ReconciliationScope>();
  let pending: Pending | undefined;
  let running: { requestId: unknown; controller: AbortController } | undefined;

  function bootstrap(value: SessionBootstrap): void {
    if (state !== 'unbootstrapped') refuse();
    try {
      const checked = validateCatalog(value.catalog);
      admit(checked, SCAN_RECORD_LIMIT);
      if (!isRevisionText(value.catalogRevision) || !Array.isArray(value.scope) || value.scope.length > MAX_CATALOG_SOURCES) refuse();
      const entries = value.scope.map((entry) => ({ source: normalizeSource(entry.source), fingerprint: entry.fingerprint }));
      const ids = new Set(entries.map((entry) => entry.source.id));
      if (ids.size !== entries.length || entries.some((entry) => typeof entry.fingerprint !== 'string')) refuse();
      const list = value.reconciliationScopes;
      if (!Array.isArray(list) || list.length > MAX_CATALOG_SOURCES) refuse();
      const bySource = new Map<string, ReconciliationScope>();
      for (const entry of list) {
        if (bySource.has(entry?.sourceId) || !ids.has(entry?.sourceId)) refuse();
        reconcileIdentities([], [], undefined, entry); // throws unless the scope itself is valid
        bySource.set(entry.sourceId, entry);
      }
      admit(list, SCAN_RECORD_LIMIT);
      catalog = checked;
      revision = value.catalogRevision;
      scope = entries;
      scopes = bySource;
      state = 'ready';
    } catch {
      refuse();
    }
  }

  function admitPreparation(expected: unknown, selections: StagedSelection[]): void {
    if (state !== 'ready' || running || pending || expected !== revision) refuse();
    if (selections.some((s) => !Array.isArray(s?.sources) || s.sources.some((source) => source.reconciliationScope !== undefined))) {
      refuse();
    }
  }

  // Runs one preparation; what it prepared becomes pending only when it was not canceled meanwhile.
  async function run<T>(requestId: unknown, work: (signal: AbortSignal) => Promise<{ value: T; prepared: Pending }>): Promise<T> {
    const controller = new AbortController();
    running = { requestId, controller };
    state = 'preparing';
    try {
      const { value, prepared } = await work(controller.signal);
      if (controller.signal.aborted) throw new Refusal(CANCELED);
      pending = prepared;
      state = 'prepared';
      return value;
    } catch (error) {
      if (state === 'preparing') state = 'ready';
      if (controller.signal.aborted) throw new Refusal(CANCELED);
      throw error;
    } finally {
      running = undefined;
    }
  }

  const inputOf = (selection: StagedSelection, preferences: unknown, review: HealthReview | undefined, base: CatalogDocument) =>
    ({ catalog: base, preferences, selection, scope, review, reconciliationScopes: scopes });

  async function prepare(requestId: unknown, input: Record<string, any>): Promise<PreparedBatch> {
    admitPreparation(input?.['expectedCatalogRevision'], [input?.['selection']]);
    const expected = revision;
    return run(requestId, async () => {
      const { catalog: next, ...batch } = await prepareNativeBatch(inputOf(input['selection'], input['preferences'], input['review'], catalog!));
      const preparationId = randomId();
      return {
        value: { ...batch, preparationId, expectedCatalogRevision: expected },
        prepared: { kind: 'batch' as const, preparationId, catalog: next },
      };
    });
  }

  async function prepareWindow(requestId: unknown, input: unknown): Promise<PreparedWindow> {
    const { chunks, expectedCatalogRevision } = (input ?? {}) as { chunks?: Array<{ selection: StagedSelection }>; expectedCatalogRevision?: unknown };
    if (!Array.isArray(chunks)) refuse();
    admitPreparation(expectedCatalogRevision, chunks!.map((chunk) => chunk?.selection));
    try {
      checkWindowInput(input);
    } catch (error) {
      throw error instanceof WindowSizeError ? new Refusal('selection-window-size') : new Refusal();
    }
    const window = input;
    const expected = revision;
    return run(requestId, async (signal) => {
      let base = catalog!;
      let preferences = window.preferences;
      const prepared: ScanWindowChunk[] = [];
      let total = 0;
      for (const chunk of window.chunks) {
        if (signal.aborted) throw new Refusal(CANCELED);
        const { catalog: next, catalogPatch, nextPreferences, incomingHealth } =
          await prepareNativeBatch(inputOf(chunk.selection, preferences, chunk.review, base));
        prepared.push({ catalogPatch, incomingHealth });
        total += chunk.selection.sources.reduce((n, s) => n + s.candidates.length, 0);
        base = next;
        preferences = nextPreferences;
        try {
          withinWindowBound({ prepared, preferences });
        } catch {
          throw new Refusal('selection-window-size');
        }
      }
      const result = {
        schemaVersion: 1, preparationId: randomId(), expectedCatalogRevision: expected, nextPreferences: preferences,
        chunks: prepared, totalSelectionCount: total,
      };
      checkPreparedWindow(result, scope);
      return { value: result, prepared: { kind: 'window' as const, preparationId: result.preparationId, catalog: base } };
    });
  }

  function acknowledge(kind: Pending['kind'], preparationId: unknown, receipt: unknown): void {
    try {
      if (state !== 'prepared' || !pending || pending.kind !== kind || pending.preparationId !== preparationId) refuse();
      const r = receipt as Record<string, unknown> | null;
      if (typeof r !== 'object' || r === null || r['committed'] !== true || !isRevisionText(r['catalogRevision']) ||
        !isRevisionText(r['healthRevision'])) {
        refuse();
      }
      const got = r!['catalogRevision'] as string;
      if (got !== revision && got !== revisionSuccessor(revision)) refuse();
      catalog = pending!.catalog;
      revision = got;
      pending = undefined;
      state = 'ready';
    } catch {
      quarantine();
      refuse();
    }
  }

  function quarantine(): void {
    if (state === 'disposed') return;
    state = 'quarantined';
    pending = undefined;
    running?.controller.abort();
  }

  async function answer(message: Record<string, any>): Promise<unknown> {
    if (state === 'disposed' && message['kind'] !== 'dispose') refuse();
    if (state === 'quarantined' && message['kind'] !== 'quarantine' && message['kind'] !== 'dispose') refuse();
    switch (message['kind']) {
      case 'bootstrap':
        return bootstrap(message['bootstrap']);
      case 'prepare':
        return prepare(message['requestId'], message['input']);
      case 'prepare-window':
        return prepareWindow(message['requestId'], message['input']);
      case 'ack':
        return acknowledge('batch', message['preparationId'], message['receipt']);
      case 'ack-window':
        return acknowledge('window', message['preparationId'], message['receipt']);
      case 'quarantine':
        return quarantine();
      case 'dispose':
        running?.controller.abort();
        state = 'disposed';
        catalog = undefined;
        pending = undefined;
        scopes = new Map();
        return undefined;
      default:
        return refuse();
    }
  }

  return {
    state: () => state,
    /** The session's catalog revision, for diagnostics and tests. */
    revision: () => revision,
    async handle(data: unknown): Promise<SessionReply | undefined> {
      const message = (typeof data === 'object' && data !== null ? data : {}) as Record<string, any>;
      const requestId = message['requestId'];
      if (message['kind'] === 'cancel') {
        if (running && running.requestId === message['target']) running.controller.abort();
        return undefined;
      }
      try {
        const value = await answer(message);
        return value === undefined ? { requestId, ok: true } : { requestId, ok: true, value };
      } catch (error) {
        return { requestId, ok: false, code: error instanceof Refusal ? error.code : REFUSED };
      }
    },
  };
}
