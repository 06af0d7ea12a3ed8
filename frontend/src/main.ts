import { mount } from 'svelte';
import App from './App.svelte';
import './app.css';
import { applyTheme, readStoredTheme } from './lib/theme';

// The stored look first, so the first paint already has the right palette.
applyTheme(readStoredTheme());

const target = document.getElementById('app');
if (!target) throw new Error('#app missing');
export default mount(App, { target });
