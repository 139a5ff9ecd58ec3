"use strict";
// The shell's folder chooser, opened from the page and answered on the X server as a user answers
// it: the dialog found among the display's windows, focused, and its default button pressed.
const { findNewWindow, visibleWindows, focus, keys } = require("./xdo");

// Opens the chooser on `folder` (with the grant of everything below it) and picks that folder;
// answers what the page's call got: the folder, null, or "error ..." with the call's failure.
async function chooseFolder(session, display, folder) {
  const known = visibleWindows(display);
  const pending = session.executeAsync(`
    const [folder, done] = arguments;
    window.__RUNTIME_INTERNALS__.invoke('plugin:dialog|open', { options: { directory: true, recursive: true, defaultPath: folder } })
      .then(done, (e) => done('error ' + JSON.stringify(e)));`, [folder]);
  const dialog = await findNewWindow(display, known);
  // Focus is given and confirmed before the key is sent, so the key reaches the dialog's queue.
  focus(display, dialog);
  keys(display, "Return");
  return pending;
}

module.exports = { chooseFolder };
