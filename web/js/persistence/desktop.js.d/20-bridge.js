// ---- the bridge ---------------------------------------------------------------------------

const hasSqlLoad = (runtime) => Boolean(runtime && runtime.sql && isFunction(runtime.sql.load));

async function waitForBridge() {
  const compat = global.KorvaleRuntimeCompat;
  if (compat && isFunction(compat.waitForRuntime)) {
    return compat.waitForRuntime({
      validator: hasSqlLoad,
      ready: [global.__KORVALE_RUNTIME_STORAGE_READY__, global.__KORVALE_RUNTIME_READY__],
    });
  }
  return global.__RUNTIME__ || null;
}

async function invokeCommand(command, args, notReadyMessage) {
  const runtime = await waitForBridge();
  if (!runtime || !runtime.core || !isFunction(runtime.core.invoke)) throw new Error(notReadyMessage);
  return args === undefined ? runtime.core.invoke(command) : runtime.core.invoke(command, args);
}
