// Hides the usual containers of embedded advertising and recommendation widgets.
(() => {
  if (document.getElementById('zorv-hide-ads')) return;
  const style = document.createElement('style');
  style.id = 'zorv-hide-ads';
  style.textContent = [
    '.adsbygoogle', 'ins.adsbygoogle', '[id^="google_ads_"]', '[id^="div-gpt-ad"]', '[data-google-query-id]',
    '[data-ad-slot]', '[data-ad-unit]', '[data-adunit]', '[data-ad]', '.ad-slot', '.ad-container', '.ad-banner',
    '.advertisement', '.sponsored-content', '.OUTBRAIN', '.ob-widget', '[id^="taboola-"]', '.trc_related_container',
    'iframe[src*="doubleclick.net"]', 'iframe[src*="googlesyndication.com"]', 'iframe[src*="adnxs.com"]',
    'iframe[src*="amazon-adsystem.com"]', 'iframe[src*="taboola.com"]', 'iframe[src*="outbrain.com"]',
  ].join(',\n') + ' { display: none !important; }';
  document.documentElement.appendChild(style);
})();
