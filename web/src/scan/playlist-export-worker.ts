// Background worker entry for one playlist export: one request, one reply, then the page ends it.
import { handleExportRequest } from './playlist_export';
import { serveWorkerMessages } from './worker_entry';

serveWorkerMessages(handleExportRequest);
