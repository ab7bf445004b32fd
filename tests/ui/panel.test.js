import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, click, closePages, openPage, photo, press, settle } from './harness.js';

let bridge;
let page;

function element(id) {
  return page.getElementById(id);
}

function panel() {
  const image = element('profile-avatar');
  return {
    identity: element('identity-status').textContent,
    signIn: element('sign-in').textContent,
    file: element('access-file').textContent,
    replace: element('replace-file').textContent,
    status: element('profile-status').textContent,
    photo: image.hidden ? null : image.getAttribute('src'),
  };
}

async function load() {
  page = await openPage('profile.html', 'profile.js', bridge);
}

async function answerRefresh(access, profile) {
  await bridge.pending('access_status').answer(access);
  await bridge.pending('account_profile').answer(profile);
}

const signedIn = { authenticated: true, avatar: photo, avatar_error: null };
const signedOut = { authenticated: false, avatar: null, avatar_error: null };
const loaded = { loaded: true, host: 'acme.test', filename: 'acme.json' };

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  bridge = new FakeBridge();
});

afterEach(() => {
  mock.timers.reset();
  closePages();
});

describe('start of the panel', () => {
  test('without the bridge the panel only asks to be opened in the app', async () => {
    bridge = null;
    await load();
    assert.equal(panel().status, 'Open the Lumacast app.');
  });

  test('starts the update controls, listens and refreshes on both events', async () => {
    await load();
    assert.ok(bridge.listening('updates-state'));
    assert.deepEqual(panel(), {
      identity: 'Checking session…',
      signIn: 'Sign in',
      file: 'Not selected',
      replace: 'Load configuration',
      status: '',
      photo: null,
    });
    await answerRefresh(loaded, signedIn);
    for (const name of ['profile-opened', 'account-changed']) {
      await bridge.emit(name);
      assert.equal(panel().identity, 'Checking session…', name);
      await answerRefresh(loaded, signedIn);
    }
    assert.equal(bridge.callsOf('account_profile').length, 3);
  });
});

describe('refresh', () => {
  const cases = [
    {
      name: 'signed in with a photo',
      access: (call) => call.answer(loaded),
      account: (call) => call.answer(signedIn),
      panel: {
        identity: 'You are signed in',
        signIn: 'Sign out',
        file: 'acme.json',
        replace: 'Replace configuration file',
        status: '',
        photo,
      },
    },
    {
      name: 'signed in without a photo, a loaded configuration without a file name',
      access: (call) => call.answer({ loaded: true, host: 'acme.test', filename: null }),
      account: (call) =>
        call.answer({ authenticated: true, avatar: null, avatar_error: 'Could not load the profile photo from SSO' }),
      panel: {
        identity: 'You are signed in',
        signIn: 'Sign out',
        file: 'Not selected',
        replace: 'Replace configuration file',
        status: 'Could not load the profile photo from SSO',
        photo: null,
      },
    },
    {
      name: 'signed out, nothing loaded',
      access: (call) => call.answer({ loaded: false, host: null, filename: '' }),
      account: (call) => call.answer(signedOut),
      panel: {
        identity: 'Sign in to your account',
        signIn: 'Sign in',
        file: 'Not selected',
        replace: 'Load configuration',
        status: '',
        photo: null,
      },
    },
    {
      // The account fails first; the access slot still comes first.
      name: 'access status times out, account fails',
      accountFirst: true,
      account: (call) => call.fail('The account service timed out'),
      access: async () => {
        mock.timers.tick(4999);
        await settle();
        assert.equal(element('profile-status').textContent, 'The account service timed out');
        mock.timers.tick(1);
        await settle();
      },
      panel: {
        identity: 'Could not verify the session',
        signIn: 'Sign in',
        file: 'Not selected',
        replace: 'Load configuration',
        status: 'Error: Could not read the access configuration. The account service timed out',
        photo: null,
      },
    },
    {
      name: 'access status fails, account times out',
      access: (call) => call.fail('The app window is closed'),
      account: async () => {
        mock.timers.tick(15000);
        await settle();
      },
      panel: {
        identity: 'Could not verify the session',
        signIn: 'Sign in',
        file: 'Not selected',
        replace: 'Load configuration',
        status: 'The app window is closed Error: The profile service did not respond. Reopen the menu to try again.',
        photo: null,
      },
    },
  ];
  for (const { name, access, account, accountFirst, panel: expected } of cases) {
    test(name, async () => {
      await load();
      const accessCall = bridge.pending('access_status');
      const accountCall = bridge.pending('account_profile');
      if (accountFirst) await account(accountCall);
      await access(accessCall);
      if (!accountFirst) await account(accountCall);
      assert.deepEqual(panel(), expected);
    });
  }

  test('a failed part leaves the other part and the earlier texts alone', async () => {
    await load();
    await answerRefresh(loaded, signedIn);
    await bridge.emit('account-changed');
    await bridge.pending('access_status').fail('Could not read it');
    await bridge.pending('account_profile').answer(signedIn);
    assert.deepEqual(panel(), {
      identity: 'You are signed in',
      signIn: 'Sign out',
      file: 'acme.json',
      replace: 'Replace configuration file',
      status: 'Could not read it',
      photo,
    });
  });

  test('outcomes of an older refresh change nothing, even before the newer one answers', async () => {
    await load();
    await bridge.emit('profile-opened');
    const [olderAccess, newerAccess] = bridge.callsOf('access_status');
    const [olderAccount, newerAccount] = bridge.callsOf('account_profile');
    await olderAccess.fail('Could not read it');
    await olderAccount.answer(signedIn);
    assert.deepEqual(panel(), {
      identity: 'Checking session…',
      signIn: 'Sign in',
      file: 'Not selected',
      replace: 'Load configuration',
      status: '',
      photo: null,
    });
    await bridge.emit('account-changed');
    await newerAccess.answer({ loaded: true, host: 'beta.test', filename: 'stale.json' });
    await newerAccount.fail('late');
    mock.timers.tick(15000);
    await settle();
    // Only the third refresh's time-outs remain.
    assert.equal(panel().file, 'Not selected');
    assert.equal(
      panel().status,
      'Error: Could not read the access configuration. Error: The profile service did not respond. Reopen the menu to try again.',
    );
  });

  test('a photo that does not decode shows the glyph and says so', async () => {
    await load();
    await answerRefresh(loaded, signedIn);
    const image = element('profile-avatar');
    image.dispatchEvent(new page.defaultView.Event('error'));
    assert.ok(image.hidden);
    assert.ok(!element('profile-fallback').hasAttribute('hidden'));
    assert.equal(panel().status, 'The profile photo could not be displayed.');
  });
});

describe('actions', () => {
  test('until the first refresh answers, the sign-in button opens the sign-in', async () => {
    await load();
    await click(element('sign-in'));
    assert.equal(bridge.callsOf('open_login').length, 1);
    assert.equal(bridge.callsOf('logout_account').length, 0);
  });

  test('sign-out disables both buttons, admits one action, shows signed out at once, then refreshes', async () => {
    await load();
    await answerRefresh(loaded, signedIn);
    await click(element('sign-in'));
    assert.ok(element('sign-in').disabled && element('replace-file').disabled);
    await click(element('sign-in'));
    await click(element('replace-file'));
    assert.equal(bridge.callsOf('logout_account').length, 1);
    assert.equal(bridge.callsOf('select_access_file').length, 0);

    await bridge.pending('logout_account').answer(null);
    assert.equal(panel().signIn, 'Sign in');
    assert.equal(panel().photo, null);
    assert.ok(element('sign-in').disabled, 'the action waits for its refresh');

    await answerRefresh(loaded, signedOut);
    assert.ok(!element('sign-in').disabled && !element('replace-file').disabled);
    await click(element('sign-in'));
    assert.equal(bridge.callsOf('open_login').length, 1);
  });

  test('a failed action shows its text and changes nothing else', async () => {
    await load();
    await answerRefresh(loaded, signedIn);
    await click(element('sign-in'));
    await bridge.pending('logout_account').fail('Could not sign out: the SSO service returned 500');
    assert.deepEqual(panel(), {
      identity: 'You are signed in',
      signIn: 'Sign out',
      file: 'acme.json',
      replace: 'Replace configuration file',
      status: 'Could not sign out: the SSO service returned 500',
      photo,
    });
    assert.ok(!element('sign-in').disabled && !element('replace-file').disabled);
    await click(element('sign-in'));
    assert.equal(element('profile-status').textContent, '', 'a new action empties the status line');
  });

  const replacements = [
    ['a new file', { loaded: true, host: 'beta.test', filename: 'beta.json' }, 'beta.json'],
    ['a cancelled picker', loaded, 'acme.json'],
  ];
  for (const [name, answer, file] of replacements) {
    test(`replacing the file: ${name}`, async () => {
      await load();
      await answerRefresh(loaded, signedIn);
      await click(element('replace-file'));
      await bridge.pending('select_access_file').answer(answer);
      assert.equal(panel().file, file);
      assert.equal(panel().identity, 'Checking session…');
      await answerRefresh(answer, signedIn);
      assert.equal(panel().file, file);
      assert.ok(!element('replace-file').disabled);
    });
  }

  test('the close button is always available and shows its failure; Escape ignores it', async () => {
    await load();
    await answerRefresh(loaded, signedIn);
    await click(element('sign-in'));
    await click(element('close-profile'));
    await bridge.pending('set_profile_open').fail('The app window is closed');
    assert.deepEqual(bridge.callsOf('set_profile_open')[0].args, { open: false });
    assert.equal(panel().status, 'The app window is closed');

    await press(page, 'Escape');
    await bridge.pending('set_profile_open').fail('Something else');
    assert.equal(panel().status, 'The app window is closed');
  });
});

// The panel's content is taller than its 480-pixel view. It opens at its top; what newly
// appears at its bottom is scrolled into view only when it follows something the user did in
// the panel (the GTK look test and the browser check measure the real layout).
describe('what follows a click is brought into view, nothing else', () => {
  let revealed;

  async function loadWatching() {
    await load();
    revealed = [];
    page.defaultView.Element.prototype.scrollIntoView = function scrollIntoView(options) {
      revealed.push([this.id, options]);
    };
  }
  const ids = () => revealed.map(([id]) => id);
  const failed = { phase: 'error', current: '0.1.0', error: 'Updates are not configured in this build.' };
  const update = { current: '0.1.0', version: '0.2.0', notes: 'Faster sign-in.', downloaded: 0, total: null };

  test('a failure in the status line: from an action or closing, not from a refresh', async () => {
    await loadWatching();
    await bridge.pending('access_status').answer(loaded);
    await bridge.pending('account_profile').fail('The account service timed out');
    assert.equal(panel().status, 'The account service timed out');
    assert.deepEqual(ids(), [], 'the refresh on opening scrolls nowhere');

    await click(element('sign-in'));
    await bridge.pending('open_login').fail('Select a JSON configuration file first');
    assert.deepEqual(revealed, [['profile-status', { block: 'nearest' }]]);

    revealed.length = 0;
    await click(element('close-profile'));
    await bridge.pending('set_profile_open').fail('The app window is closed');
    assert.deepEqual(ids(), ['profile-status']);
  });

  test('update states that come by themselves scroll nowhere', async () => {
    await loadWatching();
    await bridge.emit('updates-state', failed);
    await bridge.emit('updates-state', { ...update, phase: 'available' });
    await bridge.emit('updates-state', { ...update, phase: 'ready', error: 'Could not install.' });
    assert.deepEqual(ids(), []);
  });

  test('after a click: a new failure, and the next step when the notes push it down', async () => {
    await loadWatching();
    await bridge.emit('updates-state', failed);
    await click(element('update-action'));
    await bridge.emit('updates-state', { phase: 'checking', current: '0.1.0' });
    assert.deepEqual(ids(), [], 'no text, no notes: nothing to bring into view');
    await bridge.emit('updates-state', { ...failed, error: 'The update server did not answer.' });
    assert.deepEqual(revealed, [['update-error', { block: 'nearest' }]]);
    await bridge.emit('updates-state', { ...failed, error: 'The update server did not answer.' });
    assert.deepEqual(ids(), ['update-error'], 'the same text again scrolls nowhere');

    revealed.length = 0;
    await click(element('update-action'));
    await bridge.emit('updates-state', { ...update, phase: 'available' });
    assert.deepEqual(revealed, [['update-action', { block: 'nearest' }]]);
    await bridge.emit('updates-state', { ...update, phase: 'available' });
    assert.deepEqual(ids(), ['update-action'], 'the same step again scrolls nowhere');
    await click(element('update-action'));
    await bridge.emit('updates-state', { ...update, phase: 'downloading', downloaded: 10, total: 100 });
    await bridge.emit('updates-state', { ...update, phase: 'downloading', downloaded: 20, total: 100 });
    await bridge.emit('updates-state', { ...update, phase: 'ready' });
    assert.deepEqual(ids(), ['update-action', 'update-action', 'update-action']);
    revealed.length = 0;
    await bridge.emit('updates-state', { ...update, phase: 'available', notes: '  \n ', version: '0.3.0' });
    await bridge.emit('updates-state', { ...update, phase: 'current', version: undefined });
    assert.deepEqual(ids(), [], 'without notes shown the button stays where it was');

    // Opened again: what comes now comes by itself, and the panel is at its top.
    page.documentElement.scrollTop = 120;
    await bridge.emit('profile-opened');
    await bridge.emit('updates-state', { ...update, phase: 'available' });
    await bridge.emit('updates-state', { ...failed, error: 'Another failure.' });
    assert.deepEqual(ids(), []);
    assert.equal(page.documentElement.scrollTop, 0);
  });

  test('the first click on "Restart and install" shows the warning and the confirm button', async () => {
    await loadWatching();
    await bridge.emit('updates-state', { phase: 'ready', current: '0.1.0', version: '0.2.0', notes: 'Faster.' });
    await click(element('update-action'));
    assert.equal(element('update-error').textContent, 'The app will close. Any active webinar will be interrupted.');
    // The warning (the last line, below Cancel) first, then the button, which stays focused.
    assert.deepEqual(ids(), ['update-error', 'update-action']);
    assert.equal(page.activeElement, element('update-action'));
  });
});
