// Vitest set-up: the waits of the component tests end on what they wait for;
// their limit only catches a hang, scaled on a busy machine by
// KORVANE_TEST_TIMEOUT_FACTOR (as the test limits in vite.config.ts).
import { configure } from '@testing-library/svelte';
import { scaledTimeout } from './timeouts';

configure({ asyncUtilTimeout: scaledTimeout(30000) });

// jsdom lays nothing out and has no scrollIntoView; the page's calls of it are no-ops here.
if (typeof Element !== 'undefined' && !Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
