// Background worker entry for one publication's preparation: one request, one reply.
import { handleSelectionRequest } from '../scan/selection_worker';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleSelectionRequest);
