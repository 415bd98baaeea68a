// Binds the online step before an inline scan to the application: the configured directories,
// the transport of the installed application or of the browser, the preferences' provider
// registry and the core's discovery-unavailable list.
import type { AppContext } from '../app/types';
import type { NativeBridge } from '../native/bridge';
import type { ChannelProvider, GuideProvider } from '../sources/provider_registry';
import { browserDirectoryTransport, nativeDirectoryTransport } from '../sources/directory_request';
import { directorySettings, type DirectorySettings } from '../sources/service_addresses';
import { createOnlineSourceDiscovery } from '../sources/online_discovery';
import { createSourceIndex } from '../sources/source_index';
import { readDiscoveryUnavailable } from '../sources/discovery_unavailable';
import type { DiscoveryEntryHost } from './discovery_entry';

export interface InlineDiscoveryOptions {
  bridge: NativeBridge;
  installed: () => boolean;
  status: (text: string, running: boolean) => void;
  settings?: () => DirectorySettings | undefined;
}

export function createInlineDiscoveryHost(context: AppContext, options: InlineDiscoveryOptions): DiscoveryEntryHost {
  const providers = () => context.preferences.snapshot().reviewedChannelProviders ?? [];
  return {
    discovery(onProgress) {
      const settings = (options.settings ?? directorySettings)();
      if (!settings) return undefined;
      const transport = options.installed() ? nativeDirectoryTransport(options.bridge) : browserDirectoryTransport();
      return createOnlineSourceDiscovery({
        index: () => createSourceIndex(transport, settings),
        directoryIds: settings.directoryIds,
        onProgress,
      });
    },
    configuration: () => JSON.stringify([context.catalog.sources, providers()]),
    region: () => context.preferences.snapshot().preferredRegion,
    registry: () => {
      const { reviewedChannelProviders = [], reviewedGuideProviders = [] } = context.preferences.snapshot();
      return {
        schemaVersion: 1,
        reviewedChannelProviders: reviewedChannelProviders as ChannelProvider[],
        reviewedGuideProviders: reviewedGuideProviders as GuideProvider[],
      };
    },
    savedLocations: () => new Set(context.catalog.sources.map((source) => source.location)),
    readUnavailable: () => readDiscoveryUnavailable(options.installed() ? options.bridge : undefined),
    async save(registry, allowed) {
      await context.preferences.update((draft) => {
        draft.reviewedChannelProviders = registry.reviewedChannelProviders;
        draft.reviewedGuideProviders = registry.reviewedGuideProviders;
      }, allowed);
      // Scan reviews started under the old providers are out of date.
      context.catalogRevision += 1;
    },
    scanSourcesConfigured: () => context.catalog.sources.some((source) => source.kind === 'url') || providers().length > 0,
    status: options.status,
    notice: context.notice,
    now: Date.now,
  };
}
