// Local time of day as HH:MM:SS.mmm.
export function formatLogTime(timestampMs: number): string {
  const d = new Date(timestampMs);
  const p2 = (n: number) => String(n).padStart(2, '0');
  return `${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

export type LevelClass = 'error' | 'warn' | 'debug' | 'trace' | 'info';

export function levelClass(level: string): LevelClass {
  switch (String(level).toUpperCase()) {
    case 'ERROR':
      return 'error';
    case 'WARN':
      return 'warn';
    case 'DEBUG':
      return 'debug';
    case 'TRACE':
      return 'trace';
    default:
      return 'info';
  }
}
