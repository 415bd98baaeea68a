// Background worker entry for the geography of one source's channels: one request, one reply.
import { handleGeographyRequest } from '../sources/provider_geography_worker';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleGeographyRequest);
