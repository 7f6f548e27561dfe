// Stands in for the real page in builds made before the web page was built:
// shows that the bridge answers by printing the library state.
const out = document.getElementById('state');
if (window.__qzShell) {
  window.__qzShell.invoke('load_state', {}).then(
    (state) => { out.textContent = JSON.stringify(state, null, 2); },
    (error) => { out.textContent = 'load_state failed: ' + JSON.stringify(error); },
  );
} else {
  out.textContent = 'Open Quillmere Zaro from the desktop app.';
}
