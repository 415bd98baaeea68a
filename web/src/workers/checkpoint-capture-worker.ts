// Background worker entry for one checkpoint capture operation, ended by its launcher.
import { handleCaptureRequest } from '../scan/checkpoint_capture_worker';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleCaptureRequest);
