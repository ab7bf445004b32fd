import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { withTimeout } from '../../ui/requests.js';
import { applyAvatar } from '../../ui/avatars.js';
import { settle } from './harness.js';

describe('withTimeout', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  async function outcome(promise) {
    return promise.then(
      (value) => ({ value }),
      (error) => ({ text: String(error) }),
    );
  }

  test('passes the answer and the failure on unchanged', async () => {
    assert.deepEqual(await outcome(withTimeout(Promise.resolve({ loaded: true }), 10, 'slow')), {
      value: { loaded: true },
    });
    assert.deepEqual(await outcome(withTimeout(Promise.reject('The account service timed out'), 10, 'slow')), {
      text: 'The account service timed out',
    });
  });

  test('fails with an error carrying the message when the time is up, and ignores the late answer', async () => {
    let answer;
    const result = outcome(withTimeout(new Promise((resolve) => (answer = resolve)), 5000, 'Too slow.'));
    mock.timers.tick(4999);
    await settle();
    answer('in time');
    mock.timers.tick(1);
    assert.deepEqual(await result, { value: 'in time' });

    const slow = outcome(withTimeout(new Promise(() => {}), 5000, 'Too slow.'));
    mock.timers.tick(5000);
    assert.deepEqual(await slow, { text: 'Error: Too slow.' });
  });
});

describe('applyAvatar', () => {
  const payload = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==';
  let document;
  let image;
  let fallback;

  beforeEach(() => {
    ({ document } = new JSDOM('<img id="i" src="old.png"><svg id="f"></svg>').window);
    image = document.getElementById('i');
    fallback = document.getElementById('f');
  });

  const accepted = ['png', 'jpeg', 'gif', 'webp'].map((type) => `data:image/${type};base64,${payload}`);
  const refused = [
    null,
    undefined,
    42,
    '',
    'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=',
    'https://sso.acme.test/avatar.png',
    `data:image/PNG;base64,${payload}`,
    `data:image/jpg;base64,${payload}`,
    'data:image/png;base64,',
    `data:image/png,${payload}`,
    `data:image/png;base64,${payload.slice(0, 10)} ${payload.slice(10)}`,
    `data:image/png;base64,${payload}\n`,
    `data:image/png;base64,${payload}-`,
    `data:image/png;base64,${payload}_`,
    ` data:image/png;base64,${payload}`,
    `data:image/pngx;base64,${payload}`,
    `xdata:image/png;base64,${payload}`,
  ];

  for (const value of accepted) {
    test(`shows ${value.slice(0, 22)}`, () => {
      fallback.setAttribute('hidden', '');
      image.hidden = true;
      applyAvatar(image, fallback, value);
      assert.equal(image.getAttribute('src'), value);
      assert.ok(!image.hidden);
      assert.ok(fallback.hasAttribute('hidden'));
    });
  }

  for (const value of refused) {
    test(`refuses ${JSON.stringify(value)?.slice(0, 40)}`, () => {
      applyAvatar(image, fallback, value);
      assert.ok(!image.hasAttribute('src'));
      assert.ok(image.hidden);
      assert.ok(!fallback.hasAttribute('hidden'));
    });
  }

  test('a load failure falls back and reports to the latest callback only', () => {
    const reports = [];
    applyAvatar(image, fallback, accepted[0], (text) => reports.push(['first', text]));
    applyAvatar(image, fallback, accepted[1], (text) => reports.push(['second', text]));
    image.dispatchEvent(new document.defaultView.Event('error'));
    assert.deepEqual(reports, [['second', 'The profile photo could not be displayed.']]);
    assert.ok(image.hidden);
    assert.ok(!fallback.hasAttribute('hidden'));

    applyAvatar(image, fallback, accepted[0]);
    image.dispatchEvent(new document.defaultView.Event('error'));
    assert.equal(reports.length, 1, 'no callback, no report');
    assert.ok(!fallback.hasAttribute('hidden'));
  });
});
