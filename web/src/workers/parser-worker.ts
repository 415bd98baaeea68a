// Background worker entry for one playlist parse; a long reply crosses in slices.
import { handleParseMessage, replyMessages, type ParseReply } from '../sources/parser_worker';
import { serveWorkerMessages } from '../native/worker_entry';

serveWorkerMessages(handleParseMessage, (reply) => replyMessages(reply as ParseReply));
