// Background worker entry of the browser preview's record transaction: one request per worker.
import { handleTransactionRequest } from '../records/record_transaction';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleTransactionRequest);
