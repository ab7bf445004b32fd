// Loads both pages in a real Chromium under the pages' content security policy,
// with a scripted bridge, and takes a screenshot of each at its real size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const policy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  'connect-src ipc: http://ipc.localhost',
  "object-src 'none'",
  "base-uri 'none'",
  "frame-src 'none'",
].join('; ');

const uiDir = new URL('../../ui/', import.meta.url);
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const pages = [
  'index.html', 'app.js', 'requests.js', 'avatars.js', 'style.css', 'favicon.svg',
  'profile.html', 'profile.js', 'updates.js', 'profile-updates.js',
];

let server;
let origin;
let context;
let profileDir;
let screenshotDir;
let photo;

before(async () => {
  server = http.createServer(async (request, response) => {
    const name = new URL(request.url, 'http://localhost').pathname.slice(1);
    if (name === 'favicon.ico') {
      // Chromium asks for it by itself when a page names no icon (the panel).
      response.writeHead(204).end();
      return;
    }
    if (!pages.includes(name)) {
      response.writeHead(404).end();
      return;
    }
    const body = await readFile(new URL(name, uiDir));
    response.writeHead(200, {
      'Content-Type': types[path.extname(name)],
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  photo = `data:image/png;base64,${(await readFile(new URL('../../icons/128x128.png', import.meta.url))).toString('base64')}`;
  screenshotDir = process.env.LUMACAST_SCREENSHOT_DIR || (await mkdtemp(path.join(os.tmpdir(), 'lumacast-pages-')));
  await mkdir(screenshotDir, { recursive: true });
  profileDir = await mkdtemp(path.join(os.tmpdir(), 'lumacast-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => server?.close(resolve));
  if (profileDir) await rm(profileDir, { recursive: true, force: true });
});

// Runs in the page before its modules: records policy violations and publishes a
// bridge whose commands answer from the scenario.
function installBridge(scenario) {
  window.violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  const handlers = {};
  const deliver = (name, payload) => {
    for (const handler of handlers[name] ?? []) handler({ event: name, payload });
  };
  window.deliver = deliver;
  const never = () => new Promise(() => {});
  window.lumacast = {
    core: {
      invoke: (name) => {
        if (name in (scenario.failures ?? {})) return Promise.reject(scenario.failures[name]);
        return name in scenario.answers ? Promise.resolve(scenario.answers[name]) : never();
      },
    },
    event: {
      listen: async (name, handler) => {
        (handlers[name] ??= []).push(handler);
        return () => {};
      },
      emitTo: async (target, name, payload) => {
        if (name === 'updates-action' && payload === 'status' && scenario.updates) {
          deliver('updates-state', scenario.updates);
        }
      },
    },
    app: { getVersion: async () => '0.1.0' },
    updater: { check: async () => null, download: never, install: never },
    resources: { close: async () => {} },
  };
}

async function open(file, scenario, size, colorScheme) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  await page.setViewportSize(size);
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(installBridge, scenario);
  const response = await page.goto(`${origin}/${file}`);
  assert.equal(response.headers()['content-security-policy'], policy);
  return { page, problems };
}

const mainScenario = {
  answers: {
    initialize: { loaded: true, host: 'acme.test', filename: 'acme.json' },
    account_profile: { authenticated: true, avatar: null, avatar_error: null },
    set_profile_open: null,
  },
};

const panelScenario = {
  answers: {
    access_status: { loaded: true, host: 'acme.test', filename: 'acme-organisation-access.json' },
    account_profile: { authenticated: true, avatar: null, avatar_error: null },
  },
  updates: {
    phase: 'available',
    current: '0.1.0',
    error: '',
    version: '0.2.0',
    notes: 'Faster sign-in.\nThe account menu shows the configuration file in use.',
    downloaded: 0,
    total: null,
  },
};

const views = [
  {
    file: 'index.html',
    scenario: mainScenario,
    size: { width: 1360, height: 900 },
    async settle(page) {
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Connecting to the webinar…');
      await page.evaluate(() => window.deliver('webinar-load', { phase: 'error', http_status: 403 }));
      await page.waitForFunction(() => !document.getElementById('account-avatar').hidden);
      return page.evaluate(() => ({
        avatarLoaded: document.getElementById('account-avatar').naturalWidth > 0,
        barHeight: document.querySelector('.toolbar').getBoundingClientRect().height,
      }));
    },
  },
  {
    file: 'profile.html',
    scenario: panelScenario,
    size: { width: 352, height: 480 },
    async settle(page) {
      await page.waitForFunction(
        () =>
          document.getElementById('identity-status').textContent === 'You are signed in' &&
          document.getElementById('update-status').textContent === 'Version 0.1.0 → 0.2.0',
      );
      await page.waitForFunction(() => !document.getElementById('profile-avatar').hidden);
      return page.evaluate(() => ({
        avatarLoaded: document.getElementById('profile-avatar').naturalWidth > 0,
      }));
    },
  },
];

const schemes = [
  ['light', 'rgb(255, 255, 255)'],
  ['dark', 'rgb(29, 37, 46)'],
];

for (const view of views) {
  for (const [colorScheme, surface] of schemes) {
    test(`${view.file} loads under the policy without a violation (${colorScheme})`, async () => {
      const scenario = structuredClone(view.scenario);
      scenario.answers.account_profile.avatar = photo;
      const { page, problems } = await open(view.file, scenario, view.size, colorScheme);
      const facts = await view.settle(page);
      assert.equal(facts.avatarLoaded, true, 'a data: image loads');
      if (facts.barHeight !== undefined) assert.equal(facts.barHeight, 56);
      const background = await page.evaluate(() => {
        const surfaceElement = document.querySelector('.toolbar, .profile-panel') ?? document.body;
        return getComputedStyle(surfaceElement).backgroundColor;
      });
      assert.equal(background, surface);
      assert.deepEqual(await page.evaluate(() => window.violations), []);
      assert.deepEqual(problems, []);
      const file = path.join(screenshotDir, `${path.basename(view.file, '.html')}-${colorScheme}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
      await page.close();
    });
  }
}

test('inline script and style, and connections to the page origin, are blocked', async () => {
  const { page } = await open('index.html', mainScenario, { width: 1360, height: 900 }, 'light');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Connecting to the webinar…');
  const outcome = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.append(script);
    const style = document.createElement('style');
    style.textContent = 'body { background: rgb(1, 2, 3) !important; }';
    document.head.append(style);
    const handler = document.createElement('img');
    handler.setAttribute('onerror', 'window.handlerRan = true');
    const failed = new Promise((resolve) => handler.addEventListener('error', resolve, { once: true }));
    handler.src = 'missing.png';
    document.body.append(handler);
    let fetched;
    try {
      await fetch('/style.css');
      fetched = true;
    } catch {
      fetched = false;
    }
    await failed;
    return {
      inlineRan: window.inlineRan === true,
      handlerRan: window.handlerRan === true,
      background: getComputedStyle(document.body).backgroundColor,
      fetched,
    };
  });
  assert.deepEqual(outcome, { inlineRan: false, handlerRan: false, background: 'rgb(255, 255, 255)', fetched: false });
  const directives = await page.evaluate(() => window.violations.map((line) => line.split(' ')[0]));
  for (const directive of ['script-src-elem', 'style-src-elem', 'connect-src']) {
    assert.ok(directives.includes(directive), `${directive} reported: ${directives}`);
  }
  await page.close();
});

// The panel's content is taller than its 352 x 480 view: it opens at its top, and what
// appears at its bottom after a click is scrolled into view, at the real layout.
const panelSize = { width: 352, height: 480 };

function inView(page, ids) {
  return page.evaluate((names) => {
    const out = {};
    for (const id of names) {
      const box = document.getElementById(id).getBoundingClientRect();
      // Scroll offsets are whole pixels, boxes may end on a fraction of one.
      out[id] = box.height > 0 && Math.round(box.top) >= 0 && Math.round(box.bottom) <= window.innerHeight;
    }
    return out;
  }, ids);
}

// The panel signed in, its update action labelled `label`, once its content overflows.
async function openSettledPanel(scenario, label) {
  const opened = await open('profile.html', scenario, panelSize, 'light');
  await opened.page.waitForFunction(
    (action) =>
      document.getElementById('update-action').textContent === action &&
      document.getElementById('identity-status').textContent === 'You are signed in',
    label,
  );
  const overflow = await opened.page.evaluate(() => document.scrollingElement.scrollHeight - window.innerHeight);
  assert.ok(overflow > 0, 'the panel is taller than its view');
  return opened;
}

test('the first click on "Restart and install" shows the warning and the confirm button in view', async () => {
  const scenario = structuredClone(panelScenario);
  scenario.updates = { ...scenario.updates, phase: 'ready' };
  const { page, problems } = await openSettledPanel(scenario, 'Restart and install');
  // A user scrolls just far enough to reach the button, then clicks it where it is.
  const box = await page.evaluate(() => {
    const button = document.getElementById('update-action');
    button.scrollIntoView({ block: 'end' });
    const rect = button.getBoundingClientRect();
    return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
  });
  await page.mouse.click(box.x, box.y);
  await page.waitForFunction(() => document.getElementById('update-action').textContent === 'Confirm restart and install');
  assert.equal(
    await page.evaluate(() => document.getElementById('update-error').textContent),
    'The app will close. Any active webinar will be interrupted.',
  );
  assert.deepEqual(await inView(page, ['update-action', 'cancel-update', 'update-error']), {
    'update-action': true,
    'cancel-update': true,
    'update-error': true,
  });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'update-action');
  await page.screenshot({ path: path.join(screenshotDir, 'profile-confirm.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

test('with release notes shown, the panel opens at its top', async () => {
  const { page, problems } = await openSettledPanel(panelScenario, 'Download update');
  assert.equal(await page.evaluate(() => document.getElementById('update-notes').hidden), false);
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  assert.deepEqual(await inView(page, ['profile-title', 'close-profile']), {
    'profile-title': true,
    'close-profile': true,
  });
  await page.screenshot({ path: path.join(screenshotDir, 'profile-notes.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the panel opens at its top with a failure; a failed click's text is scrolled into view", async () => {
  const scenario = structuredClone(panelScenario);
  delete scenario.answers.account_profile;
  scenario.failures = {
    account_profile: 'The account service timed out',
    open_login: 'Select a JSON configuration file first',
  };
  const { page, problems } = await open('profile.html', scenario, panelSize, 'light');
  await page.waitForFunction(
    () => document.getElementById('profile-status').textContent === 'The account service timed out',
  );
  // The update state may arrive after the failure; let the layout settle first.
  await page.waitForFunction(() => document.getElementById('update-status').textContent === 'Version 0.1.0 → 0.2.0');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  assert.deepEqual(await inView(page, ['close-profile']), { 'close-profile': true });

  await page.click('#sign-in');
  await page.waitForFunction(
    () => document.getElementById('profile-status').textContent === 'Select a JSON configuration file first',
  );
  assert.deepEqual(await inView(page, ['profile-status']), { 'profile-status': true });
  await page.screenshot({ path: path.join(screenshotDir, 'profile-failure.png') });
  assert.deepEqual(problems, []);
  await page.close();
});
