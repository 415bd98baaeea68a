// The dialog the close protocol opens when closing could not finish (../close_bridge.ts).
import markup from './close.html?raw';
import type { View } from '../../records/view';

export const closeView: View<unknown> = { id: 'close', region: 'dialogs', markup };
