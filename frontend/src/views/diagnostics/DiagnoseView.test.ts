import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import DiagnoseView from './DiagnoseView.svelte';
import { stubBridge } from '../../lib/testing/stubBridge';
import { setLanguage } from '../../lib/i18n';

type Handler = (args: any) => unknown;
let handlers: Record<string, Handler>;

const stats = { cache_hits: 0, region_hits: 0, fullscreen_hits: 0, misses: 0, cache_us: 0, region_us: 0, fullscreen_us: 0 };

beforeEach(() => {
  setLanguage('de');
  handlers = {
    get_match_telemetry: () => stats,
    get_match_events: () => [],
    runtime_status: () => ({ ready: true, anchor_count: 0 }),
  };
  stubBridge(
    () => handlers,
    () => {},
  );
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('input geometry', () => {
  it('shows the monitors the input reaches and what it cannot reach', async () => {
    handlers.runtime_status = () => ({
      ready: true,
      anchor_count: 0,
      input_geometry: 'Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, 0)',
      input_unreachable: 'x 1920–3199 liegt auf keinem freigegebenen Monitor',
    });
    render(DiagnoseView, { active: true });
    expect((await screen.findByTestId('diagnose-geometry')).textContent).toContain(
      'Bildschirm 3200×1080; Monitor 1: 1920×1080 bei (0, 0)',
    );
    expect(screen.getByTestId('diagnose-unreachable').textContent).toContain(
      'Nicht erreichbar: x 1920–3199 liegt auf keinem freigegebenen Monitor',
    );
  });

  it('says nothing of geometry when the input backend has none', async () => {
    render(DiagnoseView, { active: true });
    await screen.findByText('Noch keine Suchen erfasst.', { exact: false });
    expect(screen.queryByTestId('diagnose-geometry')).toBeNull();
  });
});
