import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, click, closePages, openPage, settle } from './harness.js';
import { startUpdates } from '../../ui/updates.js';

let bridge;

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  bridge = new FakeBridge();
  bridge.answerAlways('version', '0.1.0');
});

afterEach(() => {
  mock.timers.reset();
  closePages();
});

describe('state machine of the main page', () => {
  const published = () => bridge.sentEvents('updates-state');
  const state = () => {
    const last = published().at(-1);
    assert.equal(last.target, 'profile');
    return last.payload;
  };
  const act = (action) => bridge.emit('updates-action', action);
  const update = { rid: 7, version: '0.2.0', currentVersion: '0.1.0', notes: '  Faster sign-in.\n' };
  const base = { current: '0.1.0', error: '', downloaded: 0, total: null };
  const available = { ...base, phase: 'available', version: '0.2.0', notes: 'Faster sign-in.' };

  async function start() {
    await startUpdates(bridge.api);
    await settle();
  }

  // Started, the automatic check found `update`, and a download is running.
  async function downloading() {
    await start();
    await bridge.pending('check').answer(update);
    await act('download');
    return bridge.pending('download');
  }

  async function ready() {
    const download = await downloading();
    await download.answer(31);
    assert.equal(state().phase, 'ready');
  }

  test('checks once at start and publishes every change whole', async () => {
    await start();
    assert.ok(bridge.listening('updates-action'), 'listening before the check');
    assert.deepEqual(bridge.pending('check').args, { timeout: 15000 });
    assert.deepEqual(state(), { phase: 'checking', current: '0.1.0', error: '' });
    await bridge.pending('check').answer(null);
    assert.deepEqual(state(), { ...base, phase: 'current', notes: '' });
    assert.equal(bridge.callsOf('check').length, 1, 'no further check by itself');
  });

  const checks = [
    ['an update with notes', (call) => call.answer(update), available],
    [
      'an update whose notes are not text',
      (call) => call.answer({ ...update, notes: null }),
      { ...available, notes: '' },
    ],
    ['a failure', (call) => call.fail('Could not fetch a valid release JSON from the remote'), {
      phase: 'error',
      current: '0.1.0',
      error: 'Could not fetch a valid release JSON from the remote',
    }],
  ];
  for (const [name, outcome, expected] of checks) {
    test(`the check answering ${name}`, async () => {
      await start();
      await outcome(bridge.pending('check'));
      assert.deepEqual(state(), expected);
    });
  }

  test('a later check keeps the known update when it fails and releases it when it answers', async () => {
    await start();
    await bridge.pending('check').answer(update);
    await act('check');
    await bridge.pending('check').fail('timed out');
    assert.deepEqual(state(), { ...available, error: 'timed out' });
    assert.deepEqual(bridge.released, []);

    await act('check');
    assert.equal(state().error, '', 'every change empties the error');
    await bridge.pending('check').answer(null);
    assert.deepEqual(bridge.released, [7]);
    assert.deepEqual(state(), { ...base, phase: 'current', notes: '' });
    await act('download');
    assert.equal(bridge.callsOf('download').length, 0, 'nothing left to download');
  });

  const downloads = [
    {
      name: 'with an announced length',
      messages: [
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 400 } },
        { event: 'Progress', data: { chunkLength: 600 } },
        { event: 'Finished' },
      ],
      progress: [[0, 1000], [400, 1000], [1000, 1000]],
    },
    {
      name: 'without an announced length',
      messages: [
        { event: 'Started', data: { contentLength: null } },
        { event: 'Progress', data: { chunkLength: 250 } },
      ],
      progress: [[0, null], [250, null]],
    },
  ];
  for (const { name, messages, progress } of downloads) {
    test(`a download ${name} publishes each step and ends ready`, async () => {
      const download = await downloading();
      assert.deepEqual(download.args, { rid: 7, options: { timeout: 120000 } });
      const before = published().length;
      for (const message of messages) download.onEvent(message);
      await settle();
      const steps = published()
        .slice(before)
        .map(({ payload }) => [payload.downloaded, payload.total]);
      assert.deepEqual(steps, progress);
      assert.equal(state().phase, 'downloading');
      await download.answer(31);
      assert.equal(state().phase, 'ready');
    });
  }

  test('a failed download returns to available; the next one starts from zero', async () => {
    const first = await downloading();
    first.onEvent({ event: 'Started', data: { contentLength: 1000 } });
    first.onEvent({ event: 'Progress', data: { chunkLength: 400 } });
    await first.fail('Download timed out');
    assert.deepEqual(state(), { ...available, downloaded: 400, total: 1000, error: 'Download timed out' });
    first.onEvent({ event: 'Progress', data: { chunkLength: 100 } });
    await settle();
    assert.equal(state().downloaded, 400, 'a finished download moves nothing');

    await act('download');
    assert.deepEqual(state(), { ...available, phase: 'downloading' });
  });

  test('install runs only after a download, then asks for the restart', async () => {
    await ready();
    await act('install');
    assert.equal(state().phase, 'installing');
    await bridge.pending('install').answer(null);
    assert.deepEqual(bridge.callsOf('install')[0].args, { rid: 7, packageRid: 31 });
    await bridge.pending('restart_after_update').answer(null);
    assert.equal(state().phase, 'installing');
  });

  const installFailures = [
    ['the install fails', (b) => b.pending('install').fail('Failed to run the installer'), 'ready'],
    [
      'the restart request fails',
      async (b) => {
        await b.pending('install').answer(null);
        await b.pending('restart_after_update').fail('This command is only available to the app interface');
      },
      'available',
    ],
  ];
  for (const [name, outcome, phase] of installFailures) {
    test(`${name}: back to ${phase}`, async () => {
      await ready();
      await act('install');
      await outcome(bridge);
      assert.equal(state().phase, phase);
      assert.notEqual(state().error, '');
      assert.equal(state().version, '0.2.0');
    });
  }

  test('actions out of place or during another action are dropped; status is always answered', async () => {
    await start();
    for (const action of ['download', 'install', 'check', 'restart', 42, null]) await act(action);
    assert.equal(bridge.callsOf('check').length, 1);
    assert.equal(bridge.callsOf('download').length + bridge.callsOf('install').length, 0);

    const before = published().length;
    await act('status');
    assert.equal(published().length, before + 1);
    assert.equal(state().phase, 'checking');

    await bridge.pending('check').answer(null);
    await act('install');
    await act('download');
    assert.equal(bridge.callsOf('install').length + bridge.callsOf('download').length, 0);
  });

  test('with a package held, check and download are ignored', async () => {
    await ready();
    const before = published().length;
    await act('check');
    await act('download');
    assert.equal(published().length, before);
    assert.equal(bridge.callsOf('check').length, 1);
    assert.equal(bridge.callsOf('download').length, 1);
  });

  test('a failed publish is harmless', async () => {
    bridge.emitFailure = 'window not found';
    await start();
    await bridge.pending('check').answer(update);
    bridge.emitFailure = null;
    await act('status');
    assert.deepEqual(state(), available);
  });

  test('the main page starts the machine', async () => {
    bridge.answerAlways('check', null);
    await openPage('index.html', 'app.js', bridge);
    assert.equal(bridge.sentEvents('updates-state').at(-1).payload.phase, 'current');
  });
});

describe('update controls of the panel', () => {
  let page;
  const element = (id) => page.getElementById(id);
  const actions = () => bridge.sentEvents('updates-action').map((event) => event.payload);
  const render = (state) => bridge.emit('updates-state', state);
  const current = '0.1.0';

  function controls() {
    const progress = element('update-progress');
    const button = element('update-action');
    return {
      line: element('update-status').textContent,
      button: button.disabled ? `(${button.textContent})` : button.textContent,
      notes: element('update-notes').hidden ? null : element('update-notes-text').textContent,
      progress: progress.hidden ? null : progress.hasAttribute('value') ? [progress.value, progress.max] : 'indeterminate',
      cancel: !element('cancel-update').hidden,
      message: element('update-error').textContent,
    };
  }

  async function load() {
    page = await openPage('profile.html', 'profile.js', bridge);
  }

  test('asks for the state at start and on every opening', async () => {
    await load();
    assert.deepEqual(controls(), {
      line: 'Application updates',
      button: 'Check for updates',
      notes: null,
      progress: null,
      cancel: false,
      message: '',
    });
    assert.deepEqual(actions(), ['status']);
    assert.equal(bridge.sentEvents('updates-action')[0].target, 'main');
    await bridge.emit('profile-opened');
    assert.deepEqual(actions(), ['status', 'status']);
  });

  const notes = 'Faster sign-in.';
  const phases = [
    [{ phase: 'idle', current }, 'Version 0.1.0', 'Check for updates', null, null],
    [{ phase: 'checking', current }, 'Version 0.1.0', '(Checking for updates…)', null, null],
    [{ phase: 'current', current, notes: '' }, 'Version 0.1.0 · Up to date', 'Check for updates', null, null],
    [{ phase: 'available', current, version: '0.2.0', notes }, 'Version 0.1.0 → 0.2.0', 'Download update', notes, null],
    [
      { phase: 'available', current, version: '0.2.0', notes: ' \n\t ' },
      'Version 0.1.0 → 0.2.0',
      'Download update',
      null,
      null,
    ],
    [
      { phase: 'downloading', current, version: '0.2.0', notes, downloaded: 400, total: 1000 },
      'Version 0.1.0 → 0.2.0',
      '(Downloading…)',
      notes,
      [400, 1000],
    ],
    [
      { phase: 'downloading', current, version: '0.2.0', notes, downloaded: 400, total: null },
      'Version 0.1.0 → 0.2.0',
      '(Downloading…)',
      notes,
      'indeterminate',
    ],
    [{ phase: 'ready', current, version: '0.2.0', notes }, 'Version 0.1.0 → 0.2.0', 'Restart and install', notes, null],
    [{ phase: 'installing', current, version: '0.2.0', notes }, 'Version 0.1.0 → 0.2.0', '(Installing…)', notes, null],
    [{ phase: 'error', current, error: 'offline' }, 'Version 0.1.0', 'Try again', null, null],
    [{ phase: 'error', current, version: '0.2.0', notes }, 'Version 0.1.0', 'Try again', null, null],
    [{ phase: 'rebooting', current, version: '0.2.0', notes }, 'Version 0.1.0', 'Check for updates', null, null],
  ];
  for (const [state, line, button, shownNotes, progress] of phases) {
    test(`renders ${JSON.stringify(state)}`, async () => {
      await load();
      // From a downloading state, so that every part must be set by the render.
      await render({ phase: 'downloading', current, version: '0.3.0', notes: 'old', downloaded: 1, total: 2 });
      await render(state);
      assert.deepEqual(controls(), {
        line,
        button,
        notes: shownNotes,
        progress,
        cancel: false,
        message: state.error ?? '',
      });
    });
  }

  const nextActions = [
    ['idle', 'check'],
    ['current', 'check'],
    ['error', 'check'],
    ['available', 'download'],
  ];
  for (const [phase, action] of nextActions) {
    test(`a click in ${phase} sends ${action}, then asks for the state`, async () => {
      await load();
      await render({ phase, current, version: '0.2.0' });
      await click(element('update-action'));
      assert.deepEqual(actions(), ['status', action, 'status']);
      assert.ok(element('update-action').disabled, 'disabled until the next state arrives');
    });
  }

  test('installing takes a confirming second click; Cancel goes back', async () => {
    await load();
    const ready = { phase: 'ready', current, version: '0.2.0', notes: '', error: '' };
    await render(ready);
    await click(element('update-action'));
    assert.deepEqual(actions(), ['status'], 'the first click sends nothing');
    assert.deepEqual(controls(), {
      line: 'Version 0.1.0 → 0.2.0',
      button: 'Confirm restart and install',
      notes: null,
      progress: null,
      cancel: true,
      message: 'The app will close. Any active webinar will be interrupted.',
    });

    await click(element('cancel-update'));
    assert.deepEqual(actions(), ['status', 'status']);
    await render(ready);
    assert.equal(controls().button, 'Restart and install');
    assert.equal(controls().message, '');
    assert.equal(controls().cancel, false);

    // The render ended the confirmation: one click asks again, the second installs.
    await click(element('update-action'));
    assert.deepEqual(actions(), ['status', 'status']);
    await click(element('update-action'));
    assert.deepEqual(actions(), ['status', 'status', 'install', 'status']);
  });

  test('a failed send shows its text; when the status send fails too, the button comes back', async () => {
    await load();
    await render({ phase: 'idle', current });
    bridge.emitFailure = 'Command plugin:event|emit_to not allowed by ACL';
    await click(element('update-action'));
    assert.equal(controls().message, 'Command plugin:event|emit_to not allowed by ACL');
    assert.ok(!element('update-action').disabled);
  });

  test('without the main page answering, a click only disables the button', async () => {
    await load();
    await click(element('update-action'));
    assert.deepEqual(controls(), {
      line: 'Application updates',
      button: '(Check for updates)',
      notes: null,
      progress: null,
      cancel: false,
      message: '',
    });
  });
});
