// Background worker entry for one backup preparation: one request, one reply, then the page ends it.
import { handleTransferRequest } from './backup_transfer';
import { serveWorkerMessages } from './worker_entry';

serveWorkerMessages(handleTransferRequest);
