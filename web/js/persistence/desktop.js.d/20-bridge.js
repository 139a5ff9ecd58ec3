// ---- the bridge ---------------------------------------------------------------------------

const hasSqlLoad = (runtime) => Boolean(runtime && runtime.sql && isFunction(runtime.sql.load));

// The runtime bridge's own script loads before the data layer in every page.
async function waitForBridge() {
  return global.KorvaleRuntimeCompat.waitForRuntime({
    validator: hasSqlLoad,
    ready: [global.__KORVALE_RUNTIME_STORAGE_READY__, global.__KORVALE_RUNTIME_READY__],
  });
}

async function invokeCommand(command, args, notReadyMessage) {
  const runtime = await waitForBridge();
  if (!runtime || !runtime.core || !isFunction(runtime.core.invoke)) throw new Error(notReadyMessage);
  return args === undefined ? runtime.core.invoke(command) : runtime.core.invoke(command, args);
}
