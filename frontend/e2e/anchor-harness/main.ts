// Test page: the cropper and the screen actions on a minimal stand-in of the
// anchor editor's state, so the browser tests can drive them without the editor.
import { mount } from 'svelte';
import Harness from './Harness.svelte';
import '../../src/app.css';

const target = document.getElementById('app');
if (!target) throw new Error('#app missing');
mount(Harness, { target });
