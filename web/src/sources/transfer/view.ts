// The backup dialog. Its controller (../channel_transfer.ts) is mounted with the scan, which
// pauses for a restore and reports to the same source actions.
import './transfer.css';
import markup from './transfer.html?raw';
import type { View } from '../../records/view';

export const transferView: View<unknown> = { id: 'transfer', region: 'dialogs', markup };
