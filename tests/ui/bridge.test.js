// The page-bridge scripts the shell injects (ui/bridge/), run in jsdom against a
// scripted message handler in place of the shell: what a page's call sends, how
// answers, failures and events come back, and where the bridge stays away.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { JSDOM } from 'jsdom';
import { settle } from './harness.js';

const bridgeDir = new URL('../../ui/bridge/', import.meta.url);
const objectScript = await readFile(new URL('object.js', bridgeDir), 'utf8');
const relayScript = await readFile(new URL('relay.js', bridgeDir), 'utf8');

// A page with both scripts, as the shell injects them at document start. The
// handler records every message; `answer` decides each reply (text, or a throw
// for a refused message).
function page({ url = 'lumacast://localhost/index.html', handler = true, answer } = {}) {
  const dom = new JSDOM('<!doctype html><p>page</p>', { url, runScripts: 'outside-only' });
  const { window } = dom;
  const messages = [];
  const pending = [];
  if (handler) {
    window.webkit = {
      messageHandlers: {
        lumacast: {
          postMessage(text) {
            const message = JSON.parse(text);
            message.call = JSON.parse(message.call);
            messages.push(message);
            if (answer) return Promise.resolve().then(() => answer(message.call));
            return new Promise((resolve, reject) => pending.push({ call: message.call, resolve, reject }));
          },
        },
      },
    };
  }
  window.eval(relayScript);
  window.eval(objectScript);
  return { window, messages, pending };
}

// Objects made in the page's realm, compared by value.
const plain = (value) => JSON.parse(JSON.stringify(value));
const ok = (call, value) => JSON.stringify({ id: call.id, ok: true, value });
const refused = (call, error) => JSON.stringify({ id: call.id, ok: false, error });

async function outcome(promise) {
  return promise.then(
    (value) => ({ value }),
    (error) => ({ error: String(error) }),
  );
}

describe('bridge calls', () => {
  test('a command goes to the shell with its arguments and the page address, and its answer comes back', async () => {
    const { window, messages } = page({ answer: (call) => ok(call, { echoed: call.args }) });
    const answered = await window.lumacast.core.invoke('get_account', { refresh: true });
    assert.deepEqual(plain(answered), { echoed: { refresh: true } });
    assert.equal(messages.length, 1);
    assert.equal(messages[0].href, 'lumacast://localhost/index.html');
    assert.equal(messages[0].call.key, 'get_account');

    await window.lumacast.core.invoke('no_arguments');
    assert.deepEqual(messages[1].call.args, {}, 'missing arguments go as an empty object');
    assert.notEqual(messages[1].call.id, messages[0].call.id);
  });

  test('the plug-in helpers name their commands and arguments', async () => {
    const { window, messages } = page({ answer: (call) => ok(call, null) });
    const { app, updater, resources, event } = window.lumacast;
    await app.getVersion();
    await updater.check({ timeout: 30 });
    await updater.check();
    await updater.install(4, 5);
    await resources.close(4);
    await event.emit('account-changed', { signedIn: false });
    await event.emitTo('main', 'refresh', 1);
    assert.deepEqual(
      messages.map((m) => [m.call.key, m.call.args]),
      [
        ['plugin:app|version', {}],
        ['plugin:updater|check', { timeout: 30 }],
        ['plugin:updater|check', { timeout: null }],
        ['plugin:updater|install', { rid: 4, packageRid: 5 }],
        ['plugin:resources|close', { rid: 4 }],
        ['plugin:event|emit', { event: 'account-changed', payload: { signedIn: false } }],
        ['plugin:event|emit_to', { target: 'main', event: 'refresh', payload: 1 }],
      ],
    );
  });

  test('answers out of order reach their own calls; a refusal or a failed message rejects', async () => {
    const { window, pending } = page();
    const first = outcome(window.lumacast.core.invoke('first'));
    const second = outcome(window.lumacast.core.invoke('second'));
    const third = outcome(window.lumacast.core.invoke('third'));
    await settle();
    assert.equal(pending.length, 3);
    pending[1].resolve(ok(pending[1].call, 'two'));
    pending[0].resolve(refused(pending[0].call, 'Not allowed.'));
    pending[2].reject(new Error('The page is gone'));
    assert.deepEqual(await second, { value: 'two' });
    assert.deepEqual(await first, { error: 'Not allowed.' });
    assert.deepEqual(await third, { error: 'The page is gone' });
  });

  test('a reply for no waiting call, or one that is not JSON, changes nothing', async () => {
    const { window, pending } = page();
    let settled = false;
    window.lumacast.core.invoke('slow').then(
      () => (settled = true),
      () => (settled = true),
    );
    await settle();
    const reply = (detail) => window.document.dispatchEvent(new window.CustomEvent('lumacast:reply', { detail }));
    reply('{not json');
    reply(JSON.stringify({ id: pending[0].call.id + 100, ok: true, value: 'stray' }));
    await settle();
    assert.equal(settled, false);
    pending[0].resolve(ok(pending[0].call, 'late'));
    await settle();
    assert.equal(settled, true);
  });

  test('the relay passes only text calls on', async () => {
    const { window, messages } = page({ answer: (call) => ok(call, null) });
    const call = (detail) => window.document.dispatchEvent(new window.CustomEvent('lumacast:call', { detail }));
    call({ id: 1, key: 'object_not_text' });
    call('{broken');
    await settle();
    assert.equal(messages.length, 0);
  });
});

describe('bridge events and channels', () => {
  test('an event reaches the handlers this page registered, until unlistened', async () => {
    const { window, messages } = page({ answer: (call) => ok(call, null) });
    const heard = [];
    const unlisten = await window.lumacast.event.listen('account-changed', (e) => heard.push(e));
    const listenCall = messages.at(-1).call;
    assert.equal(listenCall.key, 'plugin:event|listen');
    assert.equal(listenCall.args.event, 'account-changed');
    const id = listenCall.args.handler;

    window.__lumacastIpc.dispatch('account-changed', [id + 1000, id], { signedIn: true });
    assert.deepEqual(plain(heard), [{ event: 'account-changed', id, payload: { signedIn: true } }]);

    await unlisten();
    assert.deepEqual(messages.at(-1).call.args, { event: 'account-changed', eventId: id });
    window.__lumacastIpc.dispatch('account-changed', [id], { signedIn: false });
    assert.equal(heard.length, 1);
  });

  test('a refused registration leaves no handler behind; a throwing handler does not stop the others', async () => {
    const { window, messages } = page({
      answer: (call) => (call.args.event === 'forbidden' ? refused(call, 'event not allowed') : ok(call, null)),
    });
    const heard = [];
    assert.deepEqual(await outcome(window.lumacast.event.listen('forbidden', () => heard.push('forbidden'))), {
      error: 'event not allowed',
    });
    const refusedId = messages.at(-1).call.args.handler;
    await window.lumacast.event.listen('update', () => {
      throw new Error('handler failed');
    });
    const throwingId = messages.at(-1).call.args.handler;
    await window.lumacast.event.listen('update', (e) => heard.push(e.payload));
    const goodId = messages.at(-1).call.args.handler;

    const logged = [];
    window.console.error = (error) => logged.push(String(error));
    window.__lumacastIpc.dispatch('forbidden', [refusedId], 1);
    window.__lumacastIpc.dispatch('update', [throwingId, goodId], 2);
    assert.deepEqual(heard, [2]);
    assert.deepEqual(logged, ['Error: handler failed']);
  });

  test('a download reports its progress on the channel it opened', async () => {
    const { window, messages } = page({ answer: (call) => ok(call, null) });
    const progress = [];
    await window.lumacast.updater.download(7, (message) => progress.push(message), { timeout: 60 });
    const { args } = messages.at(-1).call;
    assert.equal(args.rid, 7);
    assert.equal(args.timeout, 60);
    window.__lumacastIpc.channel(args.onEvent, { event: 'Progress', data: { chunkLength: 10 } });
    window.__lumacastIpc.channel(args.onEvent + 1, { event: 'Finished' });
    assert.deepEqual(progress, [{ event: 'Progress', data: { chunkLength: 10 } }]);
  });
});

describe('where the bridge is', () => {
  test('the bridge object cannot be replaced or changed by the page, nor published twice', () => {
    const { window } = page();
    const bridge = window.lumacast;
    assert.ok(Object.isFrozen(bridge) && Object.isFrozen(bridge.core) && Object.isFrozen(bridge.updater));
    assert.ok(Object.isFrozen(window.__lumacastIpc));
    window.eval(`
      window.lumacast = { core: { invoke() { return 'forged'; } } };
      try { window.lumacast.core.invoke = () => 'forged'; } catch (_) {}
      try { delete window.lumacast; } catch (_) {}
    `);
    window.eval(objectScript);
    assert.equal(window.lumacast, bridge);
    assert.notEqual(window.lumacast.core.invoke('x'), 'forged');
  });

  test('pages of other sites get no bridge object, while the relay still forwards for the shell to judge', async () => {
    const { window, messages } = page({ url: 'https://webinar.example.org/', answer: (call) => ok(call, 'judged') });
    assert.equal(window.lumacast, undefined);
    assert.equal(window.__lumacastIpc, undefined);
    let reply;
    window.document.addEventListener('lumacast:reply', (event) => (reply = JSON.parse(event.detail)));
    window.document.dispatchEvent(
      new window.CustomEvent('lumacast:call', { detail: JSON.stringify({ id: 3, key: 'get_account', args: {} }) }),
    );
    await settle();
    assert.equal(messages[0].href, 'https://webinar.example.org/');
    assert.deepEqual(reply, { id: 3, ok: true, value: 'judged' });
  });

  test('without the shell handler the relay stays silent and calls stay pending', async () => {
    const { window } = page({ handler: false });
    let settled = false;
    window.lumacast.core.invoke('anything').finally(() => (settled = true));
    await settle();
    assert.equal(settled, false);
  });
});
