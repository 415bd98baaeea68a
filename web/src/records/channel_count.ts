// A number of channels as every screen writes it: grouped by the locale ("80,000 channels").
export function channelCountText(count: number): string {
  return `${count.toLocaleString()} ${count === 1 ? 'channel' : 'channels'}`;
}
