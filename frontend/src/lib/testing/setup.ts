// Vitest set-up: the waits of the component tests end on what they wait for;
// their limit only catches a hang, scaled on a busy machine by
// KORVANE_TEST_TIMEOUT_FACTOR (as the test limits in vite.config.ts).
import { configure } from '@testing-library/svelte';
import { scaledTimeout } from './timeouts';

configure({ asyncUtilTimeout: scaledTimeout(30000) });

// jsdom lays nothing out and has no scrollIntoView; the page's calls of it are no-ops here.
if (typeof Element !== 'undefined' && !Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
// Nor does it measure text ranges: the script editor measures the line it
// marks as failed on its next frame, which may come after a test has ended.
if (typeof Range !== 'undefined') {
  const none = { x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}) };
  if (!Range.prototype.getClientRects) Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  if (!Range.prototype.getBoundingClientRect) Range.prototype.getBoundingClientRect = () => none as DOMRect;
}
