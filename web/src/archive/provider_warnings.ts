// Diagnostics warnings of the public archive providers: a provider whose state (and reason)
// changed since the last step says so once in the event history, not on every search.
import type { PublicStep } from './catalog_client';

export type ProviderWarning =
  | 'application-archive-loc-unavailable'
  | 'application-archive-nasa-unavailable'
  | 'application-archive-commons-unavailable'
  | 'application-archive-commons-identification-required';

/** Remembers each provider's last state and answers the warnings a new step brings. */
export class ProviderWarnings {
  readonly #last = new Map<string, string>();

  observe(step: Pick<PublicStep, 'providers'>): ProviderWarning[] {
    const warnings: ProviderWarning[] = [];
    for (const provider of step.providers) {
      const seen = `${provider.state}:${provider.reason ?? ''}`;
      if (this.#last.get(provider.providerId) === seen) continue;
      this.#last.set(provider.providerId, seen);
      if (provider.providerId === 'commons' && provider.state === 'configuration-required') {
        warnings.push('application-archive-commons-identification-required');
      } else if (provider.state === 'failed' || provider.state === 'waiting') {
        warnings.push(`application-archive-${provider.providerId}-unavailable` as ProviderWarning);
      }
    }
    return warnings;
  }
}
