// The guide build's inputs come from the scan's side: the capture worker over the stored catalog
// and preferences, and the guide links of the saved playlists read through the source inspection
// (the core's in the installed application, the page's own fetch in the browser build).
import { installed, shellBridge } from '../native/bridge';
import type { RecordsClient } from '../records/records_client';
import { browserInspectSource } from '../sources/preview_source_fetch';
import { nativeSourceInspector } from '../sources/stream_check';
import type { InspectSource } from '../sources/source_collector';
import { captureSavedGuides } from '../scan/guide_capture';
import { discoverGuides } from '../scan/guide_discovery';
import type { BuildInputHooks } from '../guide/build_inputs';

export function savedGuideInputs(records: Pick<RecordsClient, 'readGuideCapture'>, inspectNative: InspectSource = nativeSourceInspector(shellBridge)): BuildInputHooks {
  const inspect: InspectSource = (location, allowHttp, signal) =>
    (installed() ? inspectNative : browserInspectSource)(location, allowHttp, signal);
  return {
    capture: (signal) => captureSavedGuides(records, signal),
    discover: (sources, registry, signal) => discoverGuides(sources, inspect, signal, { registry }),
  };
}
