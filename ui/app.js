import { withTimeout } from './requests.js';
import { applyAvatar } from './avatars.js';
import { startUpdates } from './updates.js';

const bridge = window.lumacast;
const statusLine = document.getElementById('status');
const retryButton = document.getElementById('retry');
const accountButton = document.getElementById('account');
const avatarImage = document.getElementById('account-avatar');
const avatarFallback = document.getElementById('account-fallback');
const signedInDot = document.getElementById('access-dot');

let profileOpen = false;
let busy = true;
let generation = 0;
let loadRevision = 0;

function invoke(command, args) {
  return bridge.core.invoke(command, args);
}

function setProfileOpen(open) {
  profileOpen = open;
  accountButton.setAttribute('aria-expanded', String(open));
}

function showRetry(label) {
  if (label !== undefined) retryButton.textContent = label;
  retryButton.hidden = false;
}

function hideRetry(label) {
  if (label !== undefined) retryButton.textContent = label;
  retryButton.hidden = true;
}

function showAccount(avatar, signedIn, tooltip) {
  applyAvatar(avatarImage, avatarFallback, avatar);
  signedInDot.hidden = !signedIn;
  accountButton.title = tooltip;
}

function loadFailureText(code) {
  if (code === 403) {
    return '403 — Access denied. Check your configuration file or select another one in the account menu.';
  }
  if (code >= 400) return `Could not open the webinar: HTTP ${code}.`;
  return 'The webinar server is unavailable. Check your connection and the domain in your configuration file.';
}

function renderLoad(load) {
  loadRevision += 1;
  const phase = load?.phase;
  if (phase === 'loading') {
    statusLine.textContent = 'Connecting to the webinar…';
    hideRetry();
  } else if (phase === 'ready') {
    // The webinar view now covers the work area.
    statusLine.textContent = '';
    hideRetry();
  } else {
    statusLine.textContent = loadFailureText(load?.http_status);
    showRetry('Retry connection');
  }
}

function renderLoginRequired() {
  loadRevision += 1;
  // Outdates any account refresh still on its way.
  generation += 1;
  showAccount(null, false, 'Sign in to your account');
  statusLine.textContent = 'Sign in to access the webinar.';
  showRetry('Sign in');
}

function profileClosed() {
  setProfileOpen(false);
}

async function refreshAccount() {
  generation += 1;
  const asked = generation;
  try {
    const profile = await withTimeout(
      invoke('account_profile'),
      15000,
      'The profile service did not respond.',
    );
    if (generation !== asked) return;
    const authenticated = profile?.authenticated === true;
    showAccount(
      authenticated ? profile.avatar : null,
      authenticated,
      authenticated ? 'Account' : 'Sign in to your account',
    );
  } catch {
    if (generation !== asked) return;
    showAccount(null, false, 'Session not verified');
  }
}

async function toggleProfile() {
  if (busy) return;
  busy = true;
  const wasOpen = profileOpen;
  const wanted = !wasOpen;
  // Set before the call: the native view's focus changes and a "profile-closed"
  // that overtakes the answer must win over this click.
  setProfileOpen(wanted);
  try {
    await invoke('set_profile_open', { open: wanted });
    if (wanted) refreshAccount();
  } catch (error) {
    setProfileOpen(wasOpen);
    statusLine.textContent = String(error);
  } finally {
    busy = false;
  }
}

function closeProfile() {
  invoke('set_profile_open', { open: false }).catch(() => {});
}

async function init() {
  const revision = loadRevision;
  accountButton.disabled = true;
  retryButton.disabled = true;
  busy = true;
  try {
    // No time-out: the command may wait for the user in the file picker.
    const access = await invoke('initialize');
    const loaded = access?.loaded === true;
    if (loadRevision === revision) {
      if (loaded) {
        statusLine.textContent = 'Connecting to the webinar…';
        hideRetry('Retry connection');
      } else {
        statusLine.textContent = 'Select a configuration file to continue.';
        showRetry('Select configuration file');
      }
    }
    if (loaded) refreshAccount();
  } catch (error) {
    statusLine.textContent = String(error);
    showRetry();
  } finally {
    accountButton.disabled = false;
    retryButton.disabled = false;
    busy = false;
  }
}

async function start() {
  accountButton.addEventListener('click', toggleProfile);
  document.addEventListener('click', (event) => {
    if (profileOpen && !accountButton.contains(event.target)) closeProfile();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeProfile();
  });
  retryButton.addEventListener('click', init);

  startUpdates(bridge).catch((error) => console.error('Could not initialize updates:', error));

  // Every listener is in place before initialize runs, so none of its events is missed.
  const listen = (name, handler) => bridge.event.listen(name, handler);
  await listen('login-required', renderLoginRequired);
  await listen('login-error', (event) => {
    renderLoginRequired();
    statusLine.textContent = `Could not verify sign-in: ${event.payload}`;
  });
  await listen('webinar-load', (event) => renderLoad(event.payload));
  await listen('profile-closed', profileClosed);
  await listen('account-changed', refreshAccount);
  await init();
}

if (typeof bridge?.core?.invoke !== 'function') {
  statusLine.textContent = 'Open the Lumacast app.';
} else {
  start().catch((error) => {
    // A listener that could not be registered leaves the page without its events.
    statusLine.textContent = String(error);
  });
}
