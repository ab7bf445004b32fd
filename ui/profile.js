import { withTimeout } from './requests.js';
import { applyAvatar } from './avatars.js';
import { setupUpdates } from './profile-updates.js';

const bridge = window.lumacast;
const statusLine = document.getElementById('profile-status');
const identityLine = document.getElementById('identity-status');
const signInButton = document.getElementById('sign-in');
const replaceButton = document.getElementById('replace-file');
const closeButton = document.getElementById('close-profile');
const fileName = document.getElementById('access-file');
const avatarImage = document.getElementById('profile-avatar');
const avatarFallback = document.getElementById('profile-fallback');

let busy = false;
let generation = 0;
let authenticated = false;

// The panel is taller than its view, and the status line is its last line: the failure of
// something the user did in the panel is brought into view (`reveal`). Nothing else scrolls
// the panel, so that it opens with its heading in view. (Not every engine the page tests use
// has scrollIntoView.)
function showStatus(text, reveal = false) {
  statusLine.textContent = text;
  if (reveal && text !== '') statusLine.scrollIntoView?.({ block: 'nearest' });
}

function invoke(command, args) {
  return bridge.core.invoke(command, args);
}

function renderAccess(access) {
  const name = access?.filename;
  fileName.textContent = typeof name === 'string' && name !== '' ? name : 'Not selected';
  replaceButton.textContent =
    access?.loaded === true ? 'Replace configuration file' : 'Load configuration';
}

function showSignedOut(identity) {
  authenticated = false;
  applyAvatar(avatarImage, avatarFallback, null);
  identityLine.textContent = identity;
  signInButton.textContent = 'Sign in';
}

async function refresh(reveal = false) {
  generation += 1;
  const asked = generation;
  const isCurrent = () => generation === asked;
  statusLine.textContent = '';
  identityLine.textContent = 'Checking session…';

  // Access first, account second; the status line shows whichever is set.
  const slots = ['', ''];
  const showErrors = () => {
    showStatus(slots.filter((slot) => slot !== '').join(' '), reveal);
  };

  const accessTask = withTimeout(
    invoke('access_status'),
    5000,
    'Could not read the access configuration.',
  ).then(
    (access) => {
      if (isCurrent()) renderAccess(access);
    },
    (error) => {
      if (!isCurrent()) return;
      slots[0] = String(error);
      showErrors();
    },
  );

  const accountTask = withTimeout(
    invoke('account_profile'),
    15000,
    'The profile service did not respond. Reopen the menu to try again.',
  ).then(
    (profile) => {
      if (!isCurrent()) return;
      authenticated = profile?.authenticated === true;
      slots[1] = typeof profile?.avatar_error === 'string' ? profile.avatar_error : '';
      showErrors();
      applyAvatar(avatarImage, avatarFallback, authenticated ? profile.avatar : null, (message) => {
        if (!isCurrent()) return;
        slots[1] = message;
        showErrors();
      });
      identityLine.textContent = authenticated ? 'You are signed in' : 'Sign in to your account';
      signInButton.textContent = authenticated ? 'Sign out' : 'Sign in';
    },
    (error) => {
      if (!isCurrent()) return;
      showSignedOut('Could not verify the session');
      slots[1] = String(error);
      showErrors();
    },
  );

  await Promise.all([accessTask, accountTask]);
}

async function action(task) {
  if (busy) return;
  busy = true;
  signInButton.disabled = true;
  replaceButton.disabled = true;
  statusLine.textContent = '';
  try {
    await task();
  } catch (error) {
    showStatus(String(error), true);
  } finally {
    busy = false;
    signInButton.disabled = false;
    replaceButton.disabled = false;
  }
}

async function signInOrOut() {
  if (authenticated) {
    await invoke('logout_account');
    showSignedOut('Sign in to your account');
    await refresh(true);
  } else {
    await invoke('open_login');
  }
}

async function replaceFile() {
  const access = await invoke('select_access_file');
  renderAccess(access);
  await refresh(true);
}

function closePanel() {
  return invoke('set_profile_open', { open: false });
}

function start() {
  setupUpdates(bridge).catch((error) =>
    console.error('Could not initialize update controls:', error),
  );

  closeButton.addEventListener('click', () => {
    closePanel().catch((error) => {
      showStatus(String(error), true);
    });
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closePanel().catch(() => {});
  });
  signInButton.addEventListener('click', () => action(signInOrOut));
  replaceButton.addEventListener('click', () => action(replaceFile));

  const handlers = {
    // Shown again: at its top, whatever an earlier action brought into view.
    'profile-opened': () => {
      (document.scrollingElement ?? document.documentElement).scrollTop = 0;
      return refresh();
    },
    'account-changed': () => refresh(),
  };
  for (const [name, handler] of Object.entries(handlers)) {
    Promise.resolve()
      .then(() => bridge.event.listen(name, handler))
      .catch((error) => console.error(`Could not listen for ${name}:`, error));
  }
  refresh();
}

if (typeof bridge?.core?.invoke !== 'function') {
  statusLine.textContent = 'Open the Lumacast app.';
} else {
  start();
}
