// Background worker entry for paged source parsing: one source per worker, read page by page.
import { PagedParserSession } from '../sources/paged_parser_worker';
import { serveWorkerMessages } from '../native/worker_entry';

const session = new PagedParserSession();
serveWorkerMessages((data) => session.handle(data));
