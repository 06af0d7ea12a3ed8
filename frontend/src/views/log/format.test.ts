import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatLogTime, levelClass } from './format';

afterEach(() => {
  vi.unstubAllEnvs();
});

describe('formatLogTime', () => {
  it.each([
    ['UTC', 0, '00:00:00.000'],
    ['Asia/Kolkata', 0, '05:30:00.000'],
    ['UTC', Date.UTC(2024, 0, 2, 9, 5, 3, 7), '09:05:03.007'],
    ['Europe/Berlin', Date.UTC(2024, 6, 1, 23, 59, 59, 999), '01:59:59.999'],
  ])('in %s, %i shows %s', (tz, ms, want) => {
    vi.stubEnv('TZ', tz);
    expect(formatLogTime(ms)).toBe(want);
  });
});

describe('levelClass', () => {
  it.each([
    ['ERROR', 'error'],
    ['error', 'error'],
    ['warn', 'warn'],
    ['Warn', 'warn'],
    ['DEBUG', 'debug'],
    ['trace', 'trace'],
    ['INFO', 'info'],
    ['WARNING', 'info'],
    ['', 'info'],
  ])('%j → %s', (level, want) => expect(levelClass(level)).toBe(want));
});
