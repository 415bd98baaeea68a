// Test stand-ins for candidate manifests: the manifest worker run in the test's own thread
// through its real handler, and a core that keeps one saved checkpoint and its manifests in
// memory, answering the checkpoint and manifest commands as the real one shapes them.
import type { CommandName } from '../native/bridge';
import { createManifestWorkerSide } from './candidate_manifest_worker';
import type { ManifestEntry } from './candidate_manifest';
import { packCheckpoint, type CheckpointInput } from '../records/checkpoint_document';
import { buildAdmittedReference } from '../records/checkpoint_rules';
import { streamObserverProfile } from '../records/health_record';
import { keptWorkers, WorkerDouble } from '../native/worker_double';

export class ManifestWorkerDouble extends WorkerDouble {
  readonly posted: Array<Record<string, unknown>> = [];
  readonly handle = createManifestWorkerSide();

  postMessage(message: unknown): void {
    this.posted.push(message as Record<string, unknown>);
    // Structured cloning: the worker never shares the page's objects.
    void this.handle(structuredClone(message)).then((reply) => reply !== undefined && this.reply(reply));
  }

  get operations(): unknown[] {
    return this.posted.map((message) => message['operation']);
  }
}

export const manifestWorkers = () => keptWorkers(() => new ManifestWorkerDouble());

interface Manifest {
  manifestId: string;
  manifestRevision: string;
  jobId: string;
  reviewDigest: string;
  candidateCount: number;
  checkpoint: string;
  entries: ManifestEntry[];
  sealed: boolean;
}

const descriptorOf = (m: Manifest) => ({
  schemaVersion: 1, manifestId: m.manifestId, manifestRevision: m.manifestRevision, jobId: m.jobId,
  reviewDigest: m.reviewDigest, candidateCount: m.candidateCount, nextIndex: m.entries.length,
});

/**
 * One saved checkpoint and its manifests. `pageSize` is how many entries a read answers;
 * `tamper` may change a page before it is answered. Every command is recorded.
 */
export function fakeManifestCore(stored: string | null, options: { pageSize?: number; tamper?: (page: Record<string, unknown>) => void } = {}) {
  const calls: Array<{ command: CommandName; args: Record<string, unknown> }> = [];
  const manifests = new Map<string, Manifest>();
  let checkpoint = stored;
  let revision = 5;
  let made = 0;
  const receipt = () => ({ committed: true, catalogRevision: '4', healthRevision: '0', checkpointRevision: String(++revision) });
  const sealedJob = () => (checkpoint === null ? null : (JSON.parse(checkpoint) as { jobId: string }).jobId);
  const bridge = {
    async invoke(command: CommandName, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ command, args });
      const request = (args['request'] ?? {}) as Record<string, unknown>;
      const manifest = manifests.get(request['manifestId'] as string);
      switch (command) {
        case 'read_scan_checkpoint':
          return checkpoint === null
            ? { checkpoint: null, checkpointStatus: 'absent', jobId: null, checkpointRevision: String(revision), catalogRevision: '4' }
            : { checkpoint, checkpointStatus: 'valid', jobId: sealedJob(), checkpointRevision: String(revision), catalogRevision: '4' };
        case 'discard_scan_checkpoint':
          checkpoint = null;
          return receipt();
        case 'write_scan_checkpoint':
          checkpoint = args['checkpoint'] as string;
          return receipt();
        case 'advance_scan_checkpoint':
          return receipt();
        case 'scan_candidate_manifest_capabilities':
          return { schemaVersion: 1, candidateManifest: 1 };
        case 'begin_scan_candidate_manifest': {
          const document = JSON.parse(request['checkpoint'] as string) as { jobId: string; reviewDigest: string; review: { candidates: unknown[] } };
          const begun: Manifest = {
            manifestId: `m${++made}`, manifestRevision: '1', jobId: document.jobId, reviewDigest: document.reviewDigest,
            candidateCount: document.review.candidates.length, checkpoint: request['checkpoint'] as string, entries: [], sealed: false,
          };
          manifests.set(begun.manifestId, begun);
          return descriptorOf(begun);
        }
        case 'append_scan_candidate_manifest_page':
          if (!manifest || manifest.sealed || manifest.manifestRevision !== request['expectedManifestRevision']) throw 'scan-manifest-revision-stale';
          manifest.entries.push(...(request['entries'] as ManifestEntry[]));
          manifest.manifestRevision = String(Number(manifest.manifestRevision) + 1);
          return descriptorOf(manifest);
        case 'seal_scan_candidate_manifest':
          if (!manifest || manifest.entries.length !== manifest.candidateCount) throw 'scan-manifest-invalid';
          manifest.sealed = true;
          checkpoint = manifest.checkpoint;
          return receipt();
        case 'find_scan_candidate_manifest': {
          const found = [...manifests.values()].find((m) => m.sealed && m.jobId === request['jobId'] && m.reviewDigest === request['reviewDigest']);
          return found ? { ...descriptorOf(found), status: 'sealed' } : { schemaVersion: 1, status: 'absent' };
        }
        case 'read_scan_candidate_manifest_page': {
          if (!manifest?.sealed) throw 'scan-manifest-invalid';
          const start = request['startIndex'] as number;
          const entries = structuredClone(manifest.entries.slice(start, start + (options.pageSize ?? 64)));
          const page: Record<string, unknown> = {
            schemaVersion: 1, manifestId: manifest.manifestId, jobId: manifest.jobId, reviewDigest: manifest.reviewDigest,
            manifestRevision: manifest.manifestRevision, startIndex: start, nextIndex: start + entries.length, entries,
          };
          options.tamper?.(page);
          return page;
        }
        default:
          throw new Error(`Command ${command} not found`);
      }
    },
  };
  return {
    bridge,
    calls,
    commands: () => calls.map((c) => c.command),
    manifests,
    stored: () => checkpoint,
  };
}

/** A scan of `count` candidates on one source and its packed checkpoint text. */
export async function packedScan(count: number, urlsOf: (index: number) => string[] = (i) => [`https://media.example/${i}.m3u8`]) {
  const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' as const, allowHttp: true };
  const candidates = Array.from({ length: count }, (_, i) => ({
    key: `4:0:${i}`, sourceId: 's', sourceFingerprint: 'fp-s', sessionRevision: '4',
    channel: { sourceId: 's', name: `Channel ${i}`, category: i % 2 ? 'News' : 'Sport', urls: urlsOf(i) },
  }));
  const input: CheckpointInput = {
    jobId: 'job-1', createdAtMs: 1_700_000_000_000, catalogRevision: '4', budgetMs: 20_000, platform: 'linux',
    observerProfile: streamObserverProfile(true, 20_000), providers: null, sources: [source],
    review: {
      sessionRevision: '4',
      sources: [{ sourceId: 's', fingerprint: 'fp-s', status: 'completed', inspected: count, matched: count, warnings: 0 }],
      candidates, counts: { inspected: count, matched: count, failedSources: 0, canceledSources: 0 },
    },
    observations: [], publishedKeys: [],
  };
  const reference = (await buildAdmittedReference(input))!;
  return { input, source, candidates, reference, text: JSON.stringify(await packCheckpoint(reference)) };
}
