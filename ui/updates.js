// The update state machine. It lives in the main page, which lasts as long as the
// window, so the updater's handles stay valid while the account panel comes and goes.
const actions = new Set(['status', 'check', 'download', 'install']);

export async function startUpdates(bridge) {
  const current = await bridge.app.getVersion();
  let state = { phase: 'idle', current };
  let update = null;
  let packageHandle = null;
  let busy = false;

  function publish() {
    // Lost without harm when the panel does not exist yet: it asks on creation.
    const snapshot = state;
    Promise.resolve()
      .then(() => bridge.event.emitTo('profile', 'updates-state', snapshot))
      .catch(() => {});
  }

  function set(change) {
    const next = { ...state, error: '', ...change };
    for (const key of Object.keys(next)) {
      if (next[key] === undefined) delete next[key];
    }
    state = next;
    publish();
  }

  async function check() {
    set({ phase: 'checking' });
    const found = await bridge.updater.check({ timeout: 15000 });
    if (update !== null) {
      const stale = update.rid;
      Promise.resolve()
        .then(() => bridge.resources.close(stale))
        .catch(() => {});
    }
    update = found ?? null;
    set({
      phase: update ? 'available' : 'current',
      version: update ? update.version : undefined,
      notes: typeof update?.notes === 'string' ? update.notes.trim() : '',
      downloaded: 0,
      total: null,
    });
  }

  async function download() {
    set({ phase: 'downloading', downloaded: 0, total: null });
    let active = true;
    const onEvent = (message) => {
      // A download that already failed must not move the counters of the next one.
      if (!active) return;
      if (message?.event === 'Started') {
        const length = message.data?.contentLength;
        set({ total: typeof length === 'number' ? length : null });
      } else if (message?.event === 'Progress') {
        set({ downloaded: state.downloaded + (Number(message.data?.chunkLength) || 0) });
      }
    };
    try {
      packageHandle = await bridge.updater.download(update.rid, onEvent, { timeout: 120000 });
    } finally {
      active = false;
    }
    set({ phase: 'ready' });
  }

  async function install() {
    set({ phase: 'installing' });
    await bridge.updater.install(update.rid, packageHandle);
    packageHandle = null;
    await bridge.core.invoke('restart_after_update');
  }

  async function run(action) {
    if (action === 'status') {
      publish();
      return;
    }
    if (busy) return;
    busy = true;
    try {
      if (action === 'check' && packageHandle === null) await check();
      else if (action === 'download' && update !== null && packageHandle === null) await download();
      else if (action === 'install' && update !== null && packageHandle !== null) await install();
    } catch (error) {
      let phase = 'error';
      if (packageHandle !== null) phase = 'ready';
      else if (update !== null) phase = 'available';
      set({ phase, error: String(error) });
    } finally {
      busy = false;
    }
  }

  await bridge.event.listen('updates-action', (event) => {
    if (actions.has(event.payload)) run(event.payload);
  });
  run('check');
}
