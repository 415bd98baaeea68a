// Background worker entry for one observed playback: one request, one reply, then the launcher
// ends it. The target fingerprint's digest is computed here, off the playing page.
import { handleDecodedHealthRequest } from '../scan/decoded_health';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleDecodedHealthRequest);
