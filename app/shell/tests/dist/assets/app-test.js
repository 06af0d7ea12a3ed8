// A stand-in front end for the shell's own tests: mounts a line of text and
// asks the back end once, like the real page does at start.
const app = document.getElementById('app');
app.textContent = 'Korvane – Testseite';
window.__startAnswer = window.__KORVANE__
  ? window.__KORVANE__.invoke('get_config').then((c) => ({ ok: c }), (e) => ({ err: e }))
  : Promise.resolve({ err: 'no bridge' });
