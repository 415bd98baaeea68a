// The scan review dialog and the source finder opened from it, with the scan mounted on them:
// a playlist address (or the saved sources) scanned, checked, reviewed and saved. The scan's
// owners register themselves.
import './review.css';
import markup from './review.html?raw';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import type { MountedPlayer } from '../../player';
import type { CheckMarks } from '../channel_checks';
import { mountScan } from '../mount';

export interface ScanReviewViewContext {
  readonly app: AreaContext;
  readonly mounted: {
    readonly player?: MountedPlayer | undefined;
    readonly library?: { showCheckMarks(marks: CheckMarks): void } | undefined;
  };
}

export const scanReviewView: View<ScanReviewViewContext> = {
  id: 'scan-review',
  region: 'dialogs',
  markup,
  mount({ app, mounted }) {
    mountScan(app, mounted.player, (marks) => mounted.library?.showCheckMarks(marks));
  },
};
