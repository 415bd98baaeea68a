// What a write of the saved records carries besides its documents, and how it is refused when a
// revision moved: shared by the records client and the record transaction it prepares through.
/** A scan checkpoint mutation, carried along by a pair write; its document is the scan's. */
export interface CheckpointMutation {
  kind: string;
  [member: string]: unknown;
}

export type RevisionArea = 'catalog' | 'health' | 'checkpoint' | 'data';

/** A write lost a revision race; stored data is unchanged and the caller must re-read. */
export class RecordRevisionConflictError extends Error {
  readonly area: RevisionArea;
  constructor(area: RevisionArea) {
    super(`Saved ${area} changed. Review again before saving.`);
    this.name = 'RecordRevisionConflictError';
    this.area = area;
  }
}
