// Background worker entry for one transfer preparation (backup, old database or export): one
// request, one reply, then the page ends it.
import { handleTransferRequest } from '../sources/backup_transfer';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleTransferRequest);
