// The panel's update controls. The main page owns the state; the panel only shows
// it and forwards what the user asks for.
const phases = {
  idle: { label: 'Check for updates', disabled: false, next: 'check', line: 'plain' },
  checking: { label: 'Checking for updates…', disabled: true, next: 'check', line: 'plain' },
  current: { label: 'Check for updates', disabled: false, next: 'check', line: 'current' },
  available: { label: 'Download update', disabled: false, next: 'download', line: 'target' },
  downloading: { label: 'Downloading…', disabled: true, next: 'check', line: 'target' },
  ready: { label: 'Restart and install', disabled: false, next: 'install', line: 'target' },
  installing: { label: 'Installing…', disabled: true, next: 'check', line: 'target' },
  error: { label: 'Try again', disabled: false, next: 'check', line: 'plain' },
};
const notesPhases = new Set(['available', 'downloading', 'ready', 'installing']);

// The panel is taller than its view: what follows something the user did in it must not
// stay below the fold. What comes by itself (a state on opening, the start-up check's
// answer) leaves the panel where it is, its heading in view. (Not every engine the page
// tests use has scrollIntoView.)
function reveal(element) {
  element.scrollIntoView?.({ block: 'nearest' });
}

function versionLine(state, line) {
  if (line === 'current') return `Version ${state.current} · Up to date`;
  if (line === 'target') return `Version ${state.current} → ${state.version}`;
  return `Version ${state.current}`;
}

export async function setupUpdates(bridge) {
  const versionStatus = document.getElementById('update-status');
  const notesBox = document.getElementById('update-notes');
  const notesText = document.getElementById('update-notes-text');
  const progress = document.getElementById('update-progress');
  const actionButton = document.getElementById('update-action');
  const cancelButton = document.getElementById('cancel-update');
  const message = document.getElementById('update-error');

  let next = 'check';
  let confirming = false;
  // The user has clicked a button of this section since the panel was last opened.
  let asked = false;

  const send = (action) => bridge.event.emitTo('main', 'updates-action', action);
  const askStatus = () => Promise.resolve().then(() => send('status'));

  function render(payload) {
    const state = payload ?? {};
    confirming = false;
    cancelButton.hidden = true;
    const row = Object.hasOwn(phases, state.phase) ? phases[state.phase] : phases.idle;
    const offered = actionButton.textContent;
    actionButton.textContent = row.label;
    actionButton.disabled = row.disabled;
    next = row.next;
    versionStatus.textContent = versionLine(state, row.line);

    const notes = typeof state.notes === 'string' ? state.notes : '';
    notesText.textContent = notes;
    notesBox.hidden = notes.trim() === '' || !notesPhases.has(state.phase);
    // The notes push the button below the fold: a new step of the update stays in view.
    if (asked && !notesBox.hidden && row.label !== offered) reveal(actionButton);

    progress.hidden = state.phase !== 'downloading';
    if (state.total > 0) {
      progress.max = state.total;
      progress.value = state.downloaded;
    } else {
      // Without a value the bar is indeterminate.
      progress.removeAttribute('value');
    }

    showMessage(typeof state.error === 'string' ? state.error : '');
  }

  function showMessage(text) {
    const shown = message.textContent;
    message.textContent = text;
    if (asked && text !== '' && text !== shown) reveal(message);
  }

  async function onAction() {
    asked = true;
    if (next === 'install' && !confirming) {
      // Installing closes the app: the first click only asks.
      confirming = true;
      actionButton.textContent = 'Confirm restart and install';
      cancelButton.hidden = false;
      showMessage('The app will close. Any active webinar will be interrupted.');
      // The warning and Cancel below it, and the button that now confirms, all in view.
      actionButton.focus({ preventScroll: true });
      reveal(actionButton);
      return;
    }
    actionButton.disabled = true;
    try {
      await send(next);
    } catch (error) {
      showMessage(String(error));
    }
    try {
      await send('status');
    } catch {
      actionButton.disabled = false;
    }
  }

  await bridge.event.listen('updates-state', (event) => render(event.payload));
  actionButton.addEventListener('click', onAction);
  cancelButton.addEventListener('click', () => {
    asked = true;
    askStatus().catch(() => {});
  });
  await bridge.event.listen('profile-opened', () => {
    asked = false;
    askStatus().catch(() => {});
  });
  await send('status');
}
