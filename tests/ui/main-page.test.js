import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, click, closePages, openPage, photo, press, settle } from './harness.js';

let bridge;
let page;

function element(id) {
  return page.getElementById(id);
}

function view() {
  const retry = element('retry');
  const account = element('account');
  return {
    status: element('status').textContent,
    retry: retry.hidden ? 'hidden' : retry.textContent,
    expanded: account.getAttribute('aria-expanded'),
  };
}

function accountLook() {
  const image = element('account-avatar');
  return {
    photo: image.hidden ? null : image.getAttribute('src'),
    glyph: !element('account-fallback').hasAttribute('hidden'),
    dot: !element('access-dot').hidden,
    tooltip: element('account').title,
  };
}

async function load() {
  page = await openPage('index.html', 'app.js', bridge);
}

// The page after a start that found a configuration, with its first refresh pending.
async function started() {
  await load();
  await bridge.pending('initialize').answer({ loaded: true, host: 'acme.test', filename: 'a.json' });
}

beforeEach(() => {
  // Time-outs only pass when a test moves the clock.
  mock.timers.enable({ apis: ['setTimeout'] });
  bridge = new FakeBridge();
  bridge.answerAlways('version', '0.1.0');
  bridge.answerAlways('check', null);
});

afterEach(() => {
  mock.timers.reset();
  closePages();
});

describe('start of the main page', () => {
  test('without the bridge the page only asks to be opened in the app', async () => {
    bridge = null;
    await load();
    assert.deepEqual(view(), { status: 'Open the Lumacast app.', retry: 'hidden', expanded: 'false' });
  });

  test('a listener that cannot be registered stops the start with its text', async () => {
    bridge.listenFailures.set('webinar-load', 'Command plugin:event|listen not allowed by ACL');
    await load();
    assert.equal(view().status, 'Command plugin:event|listen not allowed by ACL');
    assert.equal(bridge.callsOf('initialize').length, 0);
  });

  test('every listener is registered before initialize runs, and the buttons wait for it', async () => {
    await load();
    for (const name of ['login-required', 'login-error', 'webinar-load', 'profile-closed', 'account-changed']) {
      assert.ok(bridge.listening(name), name);
    }
    assert.equal(bridge.calls.filter((call) => call.name !== 'version' && call.name !== 'check')[0].name, 'initialize');
    assert.ok(element('account').disabled);
    assert.ok(element('retry').disabled);
    assert.equal(view().status, 'Connecting…');

    await click(element('account'));
    assert.equal(bridge.callsOf('set_profile_open').length, 0, 'the account button is busy during the start');

    await bridge.pending('initialize').answer({ loaded: true });
    assert.ok(!element('account').disabled);
    assert.ok(!element('retry').disabled);
  });

  const outcomes = [
    {
      name: 'a loaded configuration',
      outcome: (call) => call.answer({ loaded: true, host: 'acme.test', filename: 'a.json' }),
      view: { status: 'Connecting to the webinar…', retry: 'hidden' },
      refreshes: 1,
    },
    {
      name: 'no configuration',
      outcome: (call) => call.answer({ loaded: false, host: null, filename: null }),
      view: { status: 'Select a configuration file to continue.', retry: 'Select configuration file' },
      refreshes: 0,
    },
    {
      name: 'a failure',
      outcome: (call) => call.fail('Select a JSON configuration file first'),
      view: { status: 'Select a JSON configuration file first', retry: 'Retry connection' },
      refreshes: 0,
    },
  ];
  for (const { name, outcome, view: expected, refreshes } of outcomes) {
    test(`initialize answering ${name}`, async () => {
      await load();
      await outcome(bridge.pending('initialize'));
      assert.deepEqual(view(), { ...expected, expanded: 'false' });
      assert.equal(bridge.callsOf('account_profile').length, refreshes);
    });
  }

  test('the retry button runs the start again, whatever its label', async () => {
    await load();
    await bridge.pending('initialize').answer({ loaded: false });
    await click(element('retry'));
    assert.equal(bridge.callsOf('initialize').length, 2);
    assert.ok(element('retry').disabled);
    await bridge.pending('initialize').answer({ loaded: true });
    assert.deepEqual(view(), { status: 'Connecting to the webinar…', retry: 'hidden', expanded: 'false' });
  });

  // The state an event showed while initialize ran is newer than initialize's answer.
  const interleavings = [
    {
      event: ['login-required'],
      view: { status: 'Sign in to access the webinar.', retry: 'Sign in' },
    },
    {
      event: ['login-error', 'The account service timed out'],
      view: { status: 'Could not verify sign-in: The account service timed out', retry: 'Sign in' },
    },
    {
      event: ['webinar-load', { phase: 'error', http_status: 403 }],
      view: {
        status: '403 — Access denied. Check your configuration file or select another one in the account menu.',
        retry: 'Retry connection',
      },
    },
    { event: ['webinar-load', { phase: 'ready', http_status: 200 }], view: { status: '', retry: 'hidden' } },
  ];
  for (const { event, view: expected } of interleavings) {
    for (const loaded of [true, false]) {
      test(`${JSON.stringify(event)} during initialize survives its answer (loaded ${loaded})`, async () => {
        await load();
        await bridge.emit(...event);
        await bridge.pending('initialize').answer({ loaded });
        assert.deepEqual(view(), { ...expected, expanded: 'false' });
        // The refresh after a loaded start does not depend on the revision test.
        assert.equal(bridge.callsOf('account_profile').length, loaded ? 1 : 0);
      });
    }
  }
});

describe('webinar and sign-in states', () => {
  const loads = [
    [{ phase: 'loading', http_status: 0 }, 'Connecting to the webinar…', 'hidden'],
    [{ phase: 'ready', http_status: 200 }, '', 'hidden'],
    [
      { phase: 'error', http_status: 403 },
      '403 — Access denied. Check your configuration file or select another one in the account menu.',
      'Retry connection',
    ],
    [{ phase: 'error', http_status: 400 }, 'Could not open the webinar: HTTP 400.', 'Retry connection'],
    [{ phase: 'error', http_status: 404 }, 'Could not open the webinar: HTTP 404.', 'Retry connection'],
    [{ phase: 'error', http_status: 500 }, 'Could not open the webinar: HTTP 500.', 'Retry connection'],
    [
      { phase: 'error', http_status: 0 },
      'The webinar server is unavailable. Check your connection and the domain in your configuration file.',
      'Retry connection',
    ],
    [
      { phase: 'error', http_status: 302 },
      'The webinar server is unavailable. Check your connection and the domain in your configuration file.',
      'Retry connection',
    ],
  ];
  for (const [payload, status, retry] of loads) {
    test(`webinar-load ${payload.phase} ${payload.http_status}`, async () => {
      await started();
      // From the sign-in state, so that the retry label must change where the table says so.
      await bridge.emit('login-required');
      await bridge.emit('webinar-load', payload);
      assert.deepEqual(view(), { status, retry, expanded: 'false' });
    });
  }

  test('login-error shows the message, the sign-in button and the signed-out account', async () => {
    await started();
    await bridge.pending('account_profile').answer({ authenticated: true, avatar: photo, avatar_error: null });
    await bridge.emit('login-error', 'The account service timed out');
    assert.deepEqual(view(), {
      status: 'Could not verify sign-in: The account service timed out',
      retry: 'Sign in',
      expanded: 'false',
    });
    assert.deepEqual(accountLook(), { photo: null, glyph: true, dot: false, tooltip: 'Sign in to your account' });
  });
});

describe('account refresh', () => {
  const answers = [
    {
      name: 'signed in with an acceptable photo',
      outcome: (call) => call.answer({ authenticated: true, avatar: photo, avatar_error: null }),
      look: { photo, glyph: false, dot: true, tooltip: 'Account' },
    },
    {
      name: 'signed in with an SVG photo',
      outcome: (call) =>
        call.answer({ authenticated: true, avatar: 'data:image/svg+xml;base64,PHN2Zy8+', avatar_error: null }),
      look: { photo: null, glyph: true, dot: true, tooltip: 'Account' },
    },
    {
      name: 'signed in with a remote photo',
      outcome: (call) => call.answer({ authenticated: true, avatar: 'https://sso.acme.test/a.png', avatar_error: null }),
      look: { photo: null, glyph: true, dot: true, tooltip: 'Account' },
    },
    {
      name: 'signed out',
      outcome: (call) => call.answer({ authenticated: false, avatar: null, avatar_error: null }),
      look: { photo: null, glyph: true, dot: false, tooltip: 'Sign in to your account' },
    },
    {
      name: 'a failure',
      outcome: (call) => call.fail('Could not contact the account service'),
      look: { photo: null, glyph: true, dot: false, tooltip: 'Session not verified' },
    },
    {
      name: 'no answer within 15 s',
      outcome: async () => {
        mock.timers.tick(14999);
        await settle();
        assert.equal(element('account').title, 'Account', 'not yet timed out');
        mock.timers.tick(1);
        await settle();
      },
      look: { photo: null, glyph: true, dot: false, tooltip: 'Session not verified' },
    },
  ];
  for (const { name, outcome, look } of answers) {
    test(name, async () => {
      await started();
      await outcome(bridge.pending('account_profile'));
      assert.deepEqual(accountLook(), look);
      assert.equal(view().status, 'Connecting to the webinar…', 'the refresh never writes the status line');
    });
  }

  test('a late answer after the time-out is ignored', async () => {
    await started();
    const call = bridge.pending('account_profile');
    mock.timers.tick(15000);
    await settle();
    await call.answer({ authenticated: true, avatar: photo, avatar_error: null });
    assert.equal(accountLook().tooltip, 'Session not verified');
  });

  const lateOutcomes = [
    ['answer', (call) => call.answer({ authenticated: true, avatar: photo, avatar_error: null })],
    ['failure', (call) => call.fail('Could not contact the account service')],
  ];
  for (const [name, outcome] of lateOutcomes) {
    test(`only the latest of two overlapping refreshes changes the button (older ${name} last)`, async () => {
      await started();
      await bridge.emit('account-changed');
      const [older, newer] = bridge.callsOf('account_profile');
      await newer.answer({ authenticated: false, avatar: null, avatar_error: null });
      await outcome(older);
      assert.deepEqual(accountLook(), { photo: null, glyph: true, dot: false, tooltip: 'Sign in to your account' });
    });
  }

  test('login-required outdates a pending refresh', async () => {
    await started();
    await bridge.emit('login-required');
    await bridge.pending('account_profile').answer({ authenticated: true, avatar: photo, avatar_error: null });
    assert.deepEqual(accountLook(), { photo: null, glyph: true, dot: false, tooltip: 'Sign in to your account' });
  });

  test('a photo that does not decode falls back to the glyph', async () => {
    await started();
    await bridge.pending('account_profile').answer({ authenticated: true, avatar: photo, avatar_error: null });
    const image = element('account-avatar');
    image.dispatchEvent(new page.defaultView.Event('error'));
    assert.ok(image.hidden);
    assert.ok(!element('account-fallback').hasAttribute('hidden'));
    assert.ok(!element('access-dot').hidden);
  });
});

describe('account panel from the main page', () => {
  test('the button opens the panel at once, admits one call and refreshes after opening', async () => {
    await started();
    await bridge.pending('account_profile').answer({ authenticated: false });
    await click(element('account'));
    assert.equal(view().expanded, 'true');
    await click(element('account'));
    assert.deepEqual(bridge.callsOf('set_profile_open').map((call) => call.args), [{ open: true }]);
    await bridge.pending('set_profile_open').answer(null);
    assert.equal(bridge.callsOf('account_profile').length, 2);

    await click(element('account'));
    assert.equal(view().expanded, 'false');
    await bridge.pending('set_profile_open').answer(null);
    assert.equal(bridge.callsOf('account_profile').length, 2, 'closing does not refresh');
  });

  test('a failed call restores the old state and shows its text', async () => {
    await started();
    await click(element('account'));
    await bridge.pending('set_profile_open').fail('The app window is closed');
    assert.deepEqual(view(), { status: 'The app window is closed', retry: 'hidden', expanded: 'false' });
    assert.equal(bridge.callsOf('account_profile').length, 1, 'no refresh after a failed opening');
    await click(element('account'));
    assert.deepEqual(bridge.callsOf('set_profile_open').map((call) => call.args.open), [true, true]);
  });

  test('"profile-closed" during the opening call is what counts', async () => {
    await started();
    await click(element('account'));
    await bridge.emit('profile-closed');
    await bridge.pending('set_profile_open').answer(null);
    assert.equal(view().expanded, 'false');
    await click(element('account'));
    assert.equal(bridge.callsOf('set_profile_open')[1].args.open, true, 'the next click opens again');
  });

  test('a click elsewhere asks to close and waits for "profile-closed"', async () => {
    await started();
    bridge.answerAlways('set_profile_open', null);
    await click(element('status'));
    assert.equal(bridge.callsOf('set_profile_open').length, 0, 'nothing to close');

    await click(element('account'));
    await click(element('account-fallback'));
    assert.equal(bridge.callsOf('set_profile_open').length, 2, 'a click inside the button toggles, never closes twice');
    assert.equal(bridge.callsOf('set_profile_open')[1].args.open, false);

    await click(element('account'));
    await click(element('status'));
    assert.deepEqual(bridge.callsOf('set_profile_open').at(-1).args, { open: false });
    assert.equal(view().expanded, 'true');
    await bridge.emit('profile-closed');
    assert.equal(view().expanded, 'false');
  });

  test('Escape always asks to close and ignores a failure', async () => {
    await started();
    await press(page, 'Enter');
    assert.equal(bridge.callsOf('set_profile_open').length, 0);
    await press(page, 'Escape');
    await bridge.pending('set_profile_open').fail('The app window is closed');
    assert.deepEqual(view(), { status: 'Connecting to the webinar…', retry: 'hidden', expanded: 'false' });
    await bridge.emit('profile-closed');
    assert.equal(view().expanded, 'false');
  });
});
