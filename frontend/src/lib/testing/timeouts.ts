/** A hang limit of the tests, scaled by KORVANE_TEST_TIMEOUT_FACTOR (CI on a busy machine sets it). */
export function scaledTimeout(ms: number): number {
  const env = (globalThis as { process?: { env?: Record<string, string | undefined> } }).process?.env;
  const f = Number(env?.KORVANE_TEST_TIMEOUT_FACTOR ?? 1);
  return Math.round(ms * (Number.isFinite(f) && f > 0 ? f : 1));
}
