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

// Pointer input: moves relative to the window's top-left corner, buttons (4 and 5 are the wheel's
// notches up and down), presses and releases.
function mouseMove(display, win, x, y) {
  xdotool(display, ["mousemove", "--window", win, String(Math.round(x)), String(Math.round(y))]);
}

function click(display, button) {
  xdotool(display, ["click", String(button)]);
}

function mouseDown(display, button = 1) {
  xdotool(display, ["mousedown", String(button)]);
}

function mouseUp(display, button = 1) {
  xdotool(display, ["mouseup", String(button)]);
}

function windowSize(display, win, width, height) {
  xdotool(display, ["windowsize", "--sync", win, String(width), String(height)]);
}

module.exports = { findWindow, findNewWindow, visibleWindows, focus, keys, type, mouseMove, click, mouseDown, mouseUp, windowSize };
