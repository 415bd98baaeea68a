// The badge of pay-per-view channels and listings in the timeline, the agenda and their details.

export function ppvBadge(): HTMLElement {
  const badge = document.createElement('span');
  badge.className = 'zv-ppv-badge';
  badge.textContent = 'PPV';
  badge.setAttribute('role', 'img');
  badge.setAttribute('aria-label', 'Pay Per View');
  return badge;
}
