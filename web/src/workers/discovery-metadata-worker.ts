// Background worker entry for one discovery metadata build: one request, one reply, then the
// launcher ends it. A 20 MiB channels document is parsed here, never on the page.
import { handleDiscoveryMetadataRequest } from '../sources/discovery_metadata';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleDiscoveryMetadataRequest);
