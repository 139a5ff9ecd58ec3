"use strict";
// Keyboard input into the program's windows on a test's own display, through XTEST.
const { execFileSync } = require("node:child_process");
const { delay } = require("./harness");

function xdotool(display, args) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
}

// The first visible window whose title matches `name` (a regular expression), once it exists.
async function findWindow(display, name, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      const ids = xdotool(display, ["search", "--onlyvisible", "--name", name]);
      if (ids) return ids.split("\n").pop();
    } catch (_) {
      /* not there yet */
    }
    await delay(100);
  }
  throw new Error("no window named " + name);
}

// A visible window other than those in `known`, once one appears (a dialog over the main window).
async function findNewWindow(display, known, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      const ids = xdotool(display, ["search", "--onlyvisible", "--name", ""]).split("\n").filter(Boolean);
      const fresh = ids.filter((id) => !known.includes(id));
      for (const id of fresh.reverse()) {
        if (xdotool(display, ["getwindowname", id])) return id;
      }
    } catch (_) {
      /* not there yet */
    }
    await delay(100);
  }
  throw new Error("no new window appeared");
}

function visibleWindows(display) {
  try {
    return xdotool(display, ["search", "--onlyvisible", "--name", ""]).split("\n").filter(Boolean);
  } catch (_) {
    return [];
  }
}

function focus(display, win) {
  xdotool(display, ["windowfocus", "--sync", win]);
}

function keys(display, ...combos) {
  xdotool(display, ["key", "--clearmodifiers", ...combos]);
}

function type(display, text) {
  xdotool(display, ["type", "--delay", "20", text]);
}

module.exports = { findWindow, findNewWindow, visibleWindows, focus, keys, type };
