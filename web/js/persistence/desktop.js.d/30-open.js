// ---- opening and initialisation -----------------------------------------------------------

const RETRY_WINDOW_MS = 5000;
const SQL_NOT_READY = 'Desktop SQL runtime is not ready. Quit and reopen the app if this persists.';

// The plugin's connection, plus `executeBatch`: statements run in one transaction on a connection
// of their own in the plugin, so nothing another module sends in between is taken into it; and
// `executeBatchPacked`, a batch whose statements travel as the bytes of a batch packer.
function wrapConnection(connection, runtime) {
  const wrapped = {
    execute: (query, values = []) => connection.execute(query, values),
    select: (query, values = []) => connection.select(query, values),
    close: () => (isFunction(connection.close) ? connection.close() : undefined),
    executeBatch(statements) {
      if (isFunction(connection.executeBatch)) return connection.executeBatch(statements);
      if (!runtime.core || !isFunction(runtime.core.invoke)) return Promise.reject(new Error(SQL_NOT_READY));
      return runtime.core.invoke('plugin:sql|execute_batch', { db: DB, statements });
    },
    // Null when the bridge cannot take bytes for a batch: the caller sends JSON then.
    batchPacker: () => (!isFunction(connection.executeBatch) && runtime.core && isFunction(runtime.core.invoke)
      ? createBatchPacker() : null),
    executeBatchPacked(bytes) {
      return runtime.core.invoke('plugin:sql|execute_batch', bytes);
    },
  };
  return Object.freeze(wrapped);
}

let openPromise = null;
let openFailure = null;

async function getDesktopDb() {
  const runtime = await waitForBridge();
  if (!hasSqlLoad(runtime)) throw new Error(SQL_NOT_READY);
  if (openFailure && Date.now() < openFailure.retryAt) throw openFailure.error;
  if (!openPromise) {
    const opening = (async () => {
      const connection = await runtime.sql.load(DB);
      try {
        if (!runtime.core || !isFunction(runtime.core.invoke)) throw new Error('the bridge has no invoke');
        await runtime.core.invoke('mark_desktop_database_initialized');
      } catch (error) {
        console.warn('Desktop database marker could not be updated:', error);
      }
      return wrapConnection(connection, runtime);
    })();
    openPromise = opening;
    opening.catch((error) => {
      if (openPromise === opening) openPromise = null;
      openFailure = { error, retryAt: Date.now() + RETRY_WINDOW_MS };
    });
  }
  const db = await openPromise;
  openFailure = null;
  return db;
}

let initPromise = null;
let initFailure = null;

function initializeDesktopPersistence() {
  if (!isDesktopMode()) return Promise.resolve(false);
  if (initFailure && Date.now() < initFailure.retryAt) return Promise.reject(initFailure.error);
  if (!initPromise) {
    const running = (async () => {
      const db = await getDesktopDb();
      await migrateDesktopLocalStorage(db);
      await migrateLegacyDesktopBrowserStores(db);
      initFailure = null;
      return true;
    })();
    initPromise = running;
    running.catch((error) => {
      if (initPromise === running) initPromise = null;
      initFailure = { error, retryAt: Date.now() + RETRY_WINDOW_MS };
    });
  }
  return initPromise;
}

async function readyDb() {
  await initializeDesktopPersistence();
  return getDesktopDb();
}
