// Background worker entry of the candidate manifest checks: one staging or one restore per
// worker, started and disposed by the page's manifest client.
import { createManifestWorkerSide } from '../scan/candidate_manifest_worker';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(createManifestWorkerSide());
