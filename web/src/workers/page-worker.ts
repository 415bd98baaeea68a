// Background worker entry for one web page of "Find sources": one request, one reply, then the
// page ends it.
import { handlePageRequest } from '../sources/page_references';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handlePageRequest);
