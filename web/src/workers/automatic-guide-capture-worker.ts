// Background worker entry for one program guide capture: one snapshot, one reply, then the page ends it.
import { handleGuideCaptureRequest } from '../scan/guide_capture';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleGuideCaptureRequest);
