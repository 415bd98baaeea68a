// Background worker entry for one scan episode's selection session.
import { createSelectionSessionHandler } from '../scan/selection_session_worker';
import { serveWorkerMessages } from '../native/worker_entry';

const session = createSelectionSessionHandler();
serveWorkerMessages((data) => session.handle(data));
