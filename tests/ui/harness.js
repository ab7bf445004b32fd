// Loads a page into jsdom with a scripted bridge, so a test decides when and how
// every command answers and which events arrive in between.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { JSDOM } from 'jsdom';

const uiDir = new URL('../../ui/', import.meta.url);

// Lets every pending promise callback run (answers and events are delivered
// through promises, never through timers).
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

class Call {
  constructor(name, args, extra = {}) {
    this.name = name;
    this.args = args;
    Object.assign(this, extra);
    this.settled = false;
    this.promise = new Promise((resolve, reject) => {
      this.resolveWith = resolve;
      this.rejectWith = reject;
    });
  }

  async answer(value) {
    assert.ok(!this.settled, `${this.name} answered twice`);
    this.settled = true;
    this.resolveWith(value);
    await settle();
  }

  async fail(message) {
    assert.ok(!this.settled, `${this.name} answered twice`);
    this.settled = true;
    this.rejectWith(message);
    await settle();
  }
}

export class FakeBridge {
  constructor() {
    this.calls = [];
    this.sent = [];
    this.handlers = new Map();
    this.released = [];
    this.version = '0.1.0';
    // Commands answered at once, by name: a value, or a function of the arguments.
    this.automatic = new Map();
    // When set, emitTo fails with this text.
    this.emitFailure = null;
    // Event names whose registration fails, with the failure's text.
    this.listenFailures = new Map();

    const record = (name, args, extra) => {
      const call = new Call(name, args, extra);
      this.calls.push(call);
      if (this.automatic.has(name)) {
        const value = this.automatic.get(name);
        call.settled = true;
        call.resolveWith(typeof value === 'function' ? value(args) : value);
      }
      return call.promise;
    };

    this.api = {
      core: { invoke: (name, args) => record(name, args) },
      event: {
        listen: async (name, handler) => {
          if (this.listenFailures.has(name)) throw this.listenFailures.get(name);
          const list = this.handlers.get(name) ?? [];
          list.push(handler);
          this.handlers.set(name, list);
          return () => list.splice(list.indexOf(handler), 1);
        },
        emitTo: async (target, name, payload) => {
          if (this.emitFailure !== null) throw this.emitFailure;
          this.sent.push({ target, name, payload: structuredClone(payload) });
        },
      },
      app: { getVersion: () => record('version') },
      updater: {
        check: (options) => record('check', options),
        download: (rid, onEvent, options) => record('download', { rid, options }, { onEvent }),
        install: (rid, packageRid) => record('install', { rid, packageRid }),
      },
      resources: {
        close: async (rid) => {
          this.released.push(rid);
        },
      },
    };
  }

  answerAlways(name, value) {
    this.automatic.set(name, value);
  }

  // The calls of one command so far, oldest first.
  callsOf(name) {
    return this.calls.filter((call) => call.name === name);
  }

  // The one unanswered call of a command; fails the test when there is none or several.
  pending(name) {
    const open = this.callsOf(name).filter((call) => !call.settled);
    assert.equal(open.length, 1, `expected one pending ${name}, found ${open.length}`);
    return open[0];
  }

  async emit(name, payload) {
    for (const handler of [...(this.handlers.get(name) ?? [])]) handler({ event: name, payload });
    await settle();
  }

  listening(name) {
    return (this.handlers.get(name) ?? []).length > 0;
  }

  sentEvents(name) {
    return this.sent.filter((event) => event.name === name);
  }
}

let instance = 0;
const windows = [];

// Builds the page's document and runs its module, as the window shell would.
export async function openPage(htmlFile, moduleFile, bridge) {
  const html = await readFile(new URL(htmlFile, uiDir), 'utf8');
  const dom = new JSDOM(html, { url: `http://localhost/${htmlFile}` });
  windows.push(dom.window);
  globalThis.window = dom.window;
  globalThis.document = dom.window.document;
  if (bridge) dom.window.lumacast = bridge.api;
  // A fresh module instance per page, as every page load has.
  instance += 1;
  await import(new URL(`${moduleFile}?page=${instance}`, uiDir).href);
  await settle();
  return dom.window.document;
}

export function closePages() {
  for (const win of windows.splice(0)) win.close();
}

export function click(element) {
  element.dispatchEvent(new element.ownerDocument.defaultView.MouseEvent('click', { bubbles: true }));
  return settle();
}

export function press(document, key) {
  document.dispatchEvent(new document.defaultView.KeyboardEvent('keydown', { key, bubbles: true }));
  return settle();
}

export const photo = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==';
