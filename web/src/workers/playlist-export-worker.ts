// Background worker entry for one playlist export: one request, one reply, then the page ends it.
import { handleExportRequest } from '../sources/playlist_export';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleExportRequest);
