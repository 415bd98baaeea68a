// Background worker entry for one saved check read: one request, one reply, then the launcher
// ends it. A 20 MiB health payload is decoded and paged here, never on the page.
import { handleSavedCheckRequest } from '../scan/saved_checks';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleSavedCheckRequest);
