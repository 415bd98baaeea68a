// The replies of the playback trace command: the report of a capture (for start, stop, clear and
// read) and the acknowledgement of one record. Checked here before the recorder reads them.

export type TraceMode = 'free' | 'paid' | 'zorvtra' | 'web' | 'application';
export type TraceEvent = 'state' | 'recovery' | 'error' | 'sample' | 'source-choice' | 'navigation' | 'geometry';
export type TraceValue = number | boolean | string | number[] | null;

export interface TraceRecord {
  mode: TraceMode;
  event: TraceEvent;
  values: Record<string, TraceValue>;
}

export interface TraceEntry {
  timestampMs: number;
  elapsedMs: number;
  record: TraceRecord;
}

export interface TraceReport {
  schemaVersion: number;
  version: string;
  build: number;
  platform: string;
  active: boolean;
  startedAtMs: number;
  untilMs: number;
  droppedEvents: number;
  records: TraceEntry[];
}

const REPORT_KEYS = ['schemaVersion', 'version', 'build', 'platform', 'active', 'startedAtMs', 'untilMs', 'droppedEvents', 'records'];

/** Checks the report the core returns for start, stop, read and clear. */
export function readTraceReport(value: unknown): TraceReport {
  const invalid = () => new Error('Playback diagnostics report is invalid.');
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw invalid();
  const report = value as Record<string, unknown>;
  const keys = Object.keys(report);
  if (keys.length !== REPORT_KEYS.length || REPORT_KEYS.some((key) => !keys.includes(key))) throw invalid();
  const counts = ['schemaVersion', 'build', 'startedAtMs', 'untilMs', 'droppedEvents'];
  if (counts.some((key) => !Number.isSafeInteger(report[key]) || (report[key] as number) < 0)) throw invalid();
  if (typeof report['version'] !== 'string' || typeof report['platform'] !== 'string' || typeof report['active'] !== 'boolean') {
    throw invalid();
  }
  if (!Array.isArray(report['records'])) throw invalid();
  return report as unknown as TraceReport;
}

/** What recording one record answers: whether the capture still records. */
export interface RecordedTrace {
  active: boolean;
  recorded: true;
}

export function readRecordedTrace(value: unknown): RecordedTrace {
  const record = value as Record<string, unknown> | null;
  if (typeof value !== 'object' || value === null || Array.isArray(value) || Object.keys(value).length !== 2 ||
    typeof record?.['active'] !== 'boolean' || record['recorded'] !== true) {
    throw new Error('Playback diagnostics report is invalid.');
  }
  return { active: record['active'], recorded: true };
}

/** The reply of `playback_trace` for the action sent. */
export const readTraceReply = (value: unknown, action: string): TraceReport | RecordedTrace =>
  action === 'record' ? readRecordedTrace(value) : readTraceReport(value);
